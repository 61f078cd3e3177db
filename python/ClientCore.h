// One client as the module holds it: the libmoxel client, the guard that its
// Python calls pass, what its threads need to call Python back, and the
// Python callables it holds (shown to the garbage collector). Shared by the
// client's Python object, the calls in progress and the exit hook, so that
// whichever of them ends it, the others find it ended, never gone.
#pragma once

#include "CallGuard.h"
#include "PythonCalls.h"

#include "moxel/Moxel.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace moxel_python {

class ClientCore : public std::enable_shared_from_this<ClientCore>
{
public:
    /// Starts a client (the GIL released while its participant starts),
    /// which the exit hook ends if nothing else does. RuntimeError once
    /// Python exits.
    static std::shared_ptr<ClientCore> start(uint32_t domain_id, uint16_t client_setting,
                                             std::string participant_name, const pybind11::object& log);

    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    /// A use for one call (RuntimeError once the client's end has begun);
    /// moxel() is valid while it lasts.
    CallGuard::Use use() { return guard_.use(); }
    Moxel& moxel() { return *moxel_; }

    /// Whether the end has begun: calls are refused, long waits give up.
    bool ending() const { return guard_.ending(); }
    bool ended() const { return guard_.ended(); }

    /// Whether this thread runs one of this client's callbacks.
    bool in_own_callback() const { return in_callback_of(this); }

    /// create_sub with a Python callback (GIL held, within a use), given
    /// the payload as bytes or, with `zero_copy`, as a view lent for the call.
    void subscribe(const std::string& topic, const pybind11::object& on_message, const std::string& filter_expression,
                   const std::vector<std::string>& filter_parameters, bool zero_copy);

    /// Ends the client once running calls and callbacks have returned;
    /// waits for an end another thread began. Without the GIL.
    void end();
    /// Ends the client unless another thread began its end. Without the GIL.
    void end_unless_begun();
    /// Ends the client on a thread of its own, for a caller inside one of
    /// its callbacks (which the end waits for).
    void end_on_own_thread();
    /// No callback reaches Python any more (the garbage collector found the
    /// client unreachable: nothing could see what a callback does).
    void refuse_callbacks() { callbacks_->gate.refuse(); }

    /// The exit hook's end: once Python exits no callback begins, and what
    /// still runs at `deadline` leaves the client to the end of the
    /// process, since ending it would wait for that. Without the GIL;
    /// whether the client was ended.
    bool end_at_exit(Clock::time_point deadline);

    /// Visits every Python object the client holds (tp_traverse).
    int traverse(visitproc visit, void* arg) const;

    const std::string& name() const { return name_; }

private:
    ClientCore(std::string participant_name, const pybind11::object& log);

    void hold(std::shared_ptr<PythonCallable> callable);
    void stop();

    const std::string name_;
    CallGuard guard_;
    const std::shared_ptr<ClientCallbacks> callbacks_;
    std::unique_ptr<Moxel> moxel_;

    mutable std::mutex held_mutex_;
    std::vector<std::shared_ptr<PythonCallable>> held_;
};

/// The exit hook, run by atexit before Python finalizes (GIL held): ends
/// every client still open, allowing the calls and callbacks still running
/// `exit_grace` to return.
void end_clients_at_exit();

constexpr std::chrono::seconds exit_grace{2};

}  // namespace moxel_python
