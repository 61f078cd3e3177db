#include "Client.h"

#include "PythonThreads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace py = pybind11;

namespace moxel_python {

namespace {

// How long one step of a wait lasts: a client closed meanwhile ends the wait
// within a step.
constexpr std::chrono::milliseconds wait_step{50};

Clock::time_point deadline_after(double seconds)
{
    if (!(seconds >= 0) || seconds > 1e9)
    {
        throw std::invalid_argument("a timeout is a number of seconds, from 0 to 1e9");
    }
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits in steps of wait_step, `wait_once` taking the step's length; gives
// up with RuntimeError when the client is closed meanwhile.
template <typename WaitOnce>
bool wait_in_steps(const ClientCore& client, Clock::time_point deadline, const std::string& what, WaitOnce wait_once)
{
    for (;;)
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (wait_once(std::clamp(left, std::chrono::milliseconds(0), wait_step)))
        {
            return true;
        }
        if (Clock::now() >= deadline)
        {
            return false;
        }
        if (client.ending())
        {
            throw std::runtime_error("the client was closed while waiting for " + what);
        }
    }
}

// The bytes of a bytes-like object, in place, for one call: while the view
// is held the object cannot be resized.
class BytesView
{
public:
    explicit BytesView(const py::object& data)
    {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0)
        {
            throw py::error_already_set();
        }
    }
    ~BytesView() { PyBuffer_Release(&view_); }
    BytesView(const BytesView&) = delete;
    BytesView& operator=(const BytesView&) = delete;

    void* data() const { return view_.buf; }
    uint64_t size() const { return static_cast<uint64_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace

Client::Client(uint32_t domain_id, uint16_t client_setting, std::string participant_name, const py::object& log)
    : core_(ClientCore::start(domain_id, client_setting, std::move(participant_name), log))
{
}

Client::~Client()
{
    end_unreferenced();
}

void Client::clear()
{
    core_->refuse_callbacks();
    end_unreferenced();
}

void Client::end_unreferenced() noexcept
{
    if (core_->ending())
    {
        return;
    }
    try
    {
        if (core_->in_own_callback())
        {
            core_->end_on_own_thread();
            return;
        }
        ReleasedGil released;
        core_->end_unless_begun();
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "moxel: the client \"%s\" could not be ended: %s\n", core_->name().c_str(),
                     error.what());
    }
}

void Client::close()
{
    if (core_->in_own_callback())
    {
        throw std::runtime_error("a client cannot be ended from inside its own callback, which it would wait for: "
                                 "end it from another thread");
    }
    if (core_->ended())
    {
        return;
    }
    ReleasedGil released;
    core_->end();
}

void Client::create_pub(const std::string& topic)
{
    const auto core = core_;
    const auto use = core->use();
    ReleasedGil released;
    core->moxel().create_pub(topic);
}

void Client::create_sub(const std::string& topic, const py::object& on_message, const std::string& filter_expression,
                        const std::vector<std::string>& filter_parameters, bool zero_copy)
{
    if (!PyCallable_Check(on_message.ptr()))
    {
        throw py::type_error("on_message must be callable");
    }
    const auto core = core_;
    const auto use = core->use();
    core->subscribe(topic, on_message, filter_expression, filter_parameters, zero_copy);
}

void Client::publish(const std::string& topic, const std::string& source, const std::string& dest,
                     const std::string& type, const py::object& data, const std::string& aux1,
                     const std::string& aux2)
{
    const auto core = core_;
    const auto use = core->use();
    const BytesView bytes(data);
    ReleasedGil released;
    core->moxel().publish(topic, source, dest, type, bytes.data(), bytes.size(), aux1, aux2);
}

bool Client::wait_for_subscribers(const std::string& topic, std::size_t count, double timeout_s)
{
    const auto core = core_;
    const auto use = core->use();
    const Clock::time_point deadline = deadline_after(timeout_s);
    ReleasedGil released;
    return wait_in_steps(*core, deadline, "subscribers on \"" + topic + "\"", [&](std::chrono::milliseconds step) {
        return core->moxel().wait_for_subscribers(topic, count, step);
    });
}

bool Client::wait_for_acknowledgments(const std::string& topic, double timeout_s)
{
    const auto core = core_;
    const auto use = core->use();
    const Clock::time_point deadline = deadline_after(timeout_s);
    ReleasedGil released;
    return wait_in_steps(*core, deadline, "acknowledgments on \"" + topic + "\"",
                         [&](std::chrono::milliseconds step) {
                             return core->moxel().wait_for_acknowledgments(topic, step);
                         });
}

py::dict Client::subscription_counts(const std::string& topic)
{
    const auto core = core_;
    const auto use = core->use();
    const Moxel::SubscriptionCounts counts = core->moxel().subscription_counts(topic);
    py::dict out;
    out["taken"] = counts.taken;
    out["delivered"] = counts.delivered;
    out["pending"] = counts.pending;
    for (const moxel::DropCount& drop : moxel::drop_counts)
    {
        out[drop.key] = counts.*drop.count;
    }
    out["dropped"] = counts.dropped();
    return out;
}

}  // namespace moxel_python
