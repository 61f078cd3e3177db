#include "PythonThreads.h"

#include <atomic>
#include <thread>

#include <unistd.h>

namespace moxel_python {

namespace {

std::atomic<std::thread::id> finalizing_thread{};
std::atomic<bool> exiting{false};

// One of the client's threads keeps its thread state from its first call
// into Python until it ends.
struct KeptThreadState
{
    PyThreadState* state = nullptr;

    ~KeptThreadState()
    {
        // The thread ends with its client (whose end released the GIL). Once
        // Python finalizes it frees every thread state itself.
        if (state == nullptr || !may_take_gil())
        {
            return;
        }
        take_gil(state);
        // The count PyGILState_Ensure set drops to zero: the state is
        // cleared and deleted, and the GIL let go.
        PyGILState_Release(PyGILState_UNLOCKED);
    }
};

thread_local KeptThreadState kept;

}  // namespace

bool interpreter_finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void note_finalizing_thread()
{
    finalizing_thread = std::this_thread::get_id();
}

void begin_exit()
{
    note_finalizing_thread();
    exiting = true;
}

bool exit_begun()
{
    return exiting;
}

bool may_take_gil()
{
    return !interpreter_finalizing() || std::this_thread::get_id() == finalizing_thread.load();
}

void release_reference(PyObject* object)
{
    if (object == nullptr)
    {
        return;
    }
    if (this_thread_holds_gil())
    {
        Py_DECREF(object);
        return;
    }
    if (!may_take_gil())
    {
        return;  // Python finalizes: left behind
    }
    const PyGILState_STATE state = ensure_gil();
    Py_DECREF(object);
    PyGILState_Release(state);
}

bool this_thread_holds_gil()
{
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* current = PyThreadState_GetUnchecked();
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == current;
}

void park_forever()
{
    for (;;)
    {
        ::pause();
    }
}

void take_gil(PyThreadState* state)
{
    if (!may_take_gil())
    {
        park_forever();
    }
    try
    {
        PyEval_RestoreThread(state);
    }
    catch (abi::__forced_unwind&)
    {
        // Finalization began while this thread waited for the GIL.
        park_forever();
    }
}

PyGILState_STATE ensure_gil()
{
    if (!may_take_gil())
    {
        park_forever();
    }
    try
    {
        return PyGILState_Ensure();
    }
    catch (abi::__forced_unwind&)
    {
        park_forever();
    }
}

PyThreadState* client_thread_state()
{
    if (kept.state == nullptr)
    {
        // Made through PyGILState_Ensure, so that PyGILState_* and pybind11
        // find it on this thread; its count stays at one for good.
        ensure_gil();
        kept.state = PyEval_SaveThread();
    }
    return kept.state;
}

}  // namespace moxel_python
