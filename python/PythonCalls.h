// What a client's own threads call in Python: each subscription's message
// callback on its delivery thread and the log on the log thread. They take
// the GIL only for the call, never once Python exits (the calls are then
// dropped), and hold no C++ object owning a Python reference across Python
// code: should Python end the thread there, nothing is released without the
// GIL (see PythonThreads.h).
#pragma once

#include "CallbackGate.h"
#include "LentPayload.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace moxel_python {

/// A Python callable the client holds (a message callback, the log): one
/// strong reference, let go under the GIL on whichever thread drops it last,
/// and left behind once Python finalizes.
class PythonCallable
{
public:
    explicit PythonCallable(const pybind11::object& callable);  // GIL held
    ~PythonCallable();
    PythonCallable(const PythonCallable&) = delete;
    PythonCallable& operator=(const PythonCallable&) = delete;

    PyObject* get() const { return callable_; }

private:
    PyObject* callable_;
};

/// What the client's threads need to call Python back.
struct ClientCallbacks
{
    CallbackGate gate;
    /// Null without a log: the client's lines go nowhere, tracebacks to stderr.
    std::shared_ptr<PythonCallable> log;
    /// Which client these callbacks are of (see in_callback_of).
    const void* client = nullptr;
};

/// Whether this thread runs a callback of `client` (ending that client here
/// would wait for the very callback).
bool in_callback_of(const void* client);

/// Calls `on_message(source, dest, type, aux1, aux2, data)` on the
/// subscription's delivery thread, `data` a bytes copy of the payload or,
/// with a `lender`, a view it lends for the call; what it raises goes to
/// the log with its traceback.
void deliver_message(ClientCallbacks& callbacks, const PythonCallable& on_message, PayloadLender* lender,
                     const std::string& topic, const std::string& source, const std::string& dest,
                     const std::string& type, const std::string& aux1, const std::string& aux2,
                     std::vector<uint8_t>& data);

/// Gives one of the client's lines to the log, on the log thread.
void write_log_line(ClientCallbacks& callbacks, const std::string& line);

}  // namespace moxel_python
