// Taking the GIL safely around interpreter exit. Once Python finalizes,
// only the finalizing thread may take the GIL: Python 3.11 ends any other
// thread that tries by unwinding its stack (pthread_exit), and that unwind
// cannot pass through C++ code (a noexcept destructor, a catch (...) that
// does not rethrow) without stopping the process. Every GIL taken here
// parks such a thread for good instead, as later Pythons do.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <utility>

namespace moxel_python {

/// Whether Python has begun finalizing.
bool interpreter_finalizing();

/// Records the calling thread as the one that finalizes Python (the one
/// that imported the module, until the exit hook runs).
void note_finalizing_thread();

/// The exit hook has begun ending the clients (atexit runs it on the thread
/// that then finalizes Python): from now on no client calls into Python.
void begin_exit();

/// Whether begin_exit() was called.
bool exit_begun();

/// Whether this thread may take the GIL: always before finalization, then
/// only on the finalizing thread.
bool may_take_gil();

/// Whether this thread holds the GIL. (PyGILState_Check cannot tell once
/// finalization has cleared its thread-local key: it says yes to all.)
bool this_thread_holds_gil();

/// Lets go of one strong reference that a C++ object of the client held
/// (null: nothing), from any thread: under the GIL, taken if need be, or
/// left behind once Python finalizes.
void release_reference(PyObject* object);

/// Blocks the calling thread until the process ends.
[[noreturn]] void park_forever();

/// Takes the GIL with this thread's `state`, or parks the thread for good
/// when Python is finalizing.
void take_gil(PyThreadState* state);

/// PyGILState_Ensure, or parks the thread for good when Python is finalizing.
PyGILState_STATE ensure_gil();

/// Releases the GIL for the scope (waits, a participant's start or end) and
/// takes it back with take_gil().
class ReleasedGil
{
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { take_gil(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

/// The Python thread state of one of the client's own threads (which Python
/// did not start), made on its first call and kept until the thread ends:
/// taking the GIL then costs no allocation per message. Parks the thread
/// when Python is finalizing.
PyThreadState* client_thread_state();

/// Runs `body` holding the GIL on one of the client's own threads. Should
/// Python end the thread while `body` runs Python code (finalization began
/// meanwhile), the thread parks there and never returns into the client.
template <typename Body>
void with_gil_on_client_thread(Body&& body)
{
    take_gil(client_thread_state());
    try
    {
        body();
    }
    catch (abi::__forced_unwind&)
    {
        park_forever();
    }
    catch (...)
    {
        PyEval_SaveThread();
        throw;
    }
    PyEval_SaveThread();
}

/// A strong reference held by C++ code that runs Python on a client's
/// thread: let go only while this thread holds the GIL, so that when Python
/// unwinds the thread during finalization it is left behind rather than
/// released without the GIL.
class PyRef
{
public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) : object_(owned) {}
    ~PyRef()
    {
        if (object_ != nullptr && this_thread_holds_gil())
        {
            Py_DECREF(object_);
        }
    }
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef& operator=(PyRef&& other) noexcept
    {
        const PyRef dropped(std::exchange(object_, std::exchange(other.object_, nullptr)));
        return *this;
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

}  // namespace moxel_python
