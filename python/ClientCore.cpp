#include "ClientCore.h"

#include "PythonThreads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <pthread.h>

namespace py = pybind11;

namespace moxel_python {

namespace {

// The clients not yet ended, and those still starting, for the exit hook.
// Never destroyed: client threads may outlive the static destructors.
class LiveClients
{
public:
    static LiveClients& instance()
    {
        static auto* live = new LiveClients;
        return *live;
    }

    void begin_start()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (exit_begun())
        {
            throw std::runtime_error("Python is exiting: no client starts now");
        }
        ++starting_;
    }

    // Whether the client was taken in; false once Python exits (the exit
    // hook may have passed already).
    bool end_start(const std::shared_ptr<ClientCore>& client)
    {
        bool added = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --starting_;
            if (client && !exit_begun())
            {
                clients_.push_back({client.get(), client});
                added = true;
            }
        }
        changed_.notify_all();
        return added;
    }

    void forget(const ClientCore* client)
    {
        // By address, never by locking the weak pointers: a reference made
        // here could be the last one, and end a client under this lock.
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                      [client](const Entry& entry) {
                                          return entry.address == client || entry.client.expired();
                                      }),
                       clients_.end());
    }

    // The clients once those starting have started, or at `deadline`.
    std::vector<std::shared_ptr<ClientCore>> after_starts(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, deadline, [this] { return starting_ == 0; });
        std::vector<std::shared_ptr<ClientCore>> clients;
        for (const auto& entry : clients_)
        {
            if (auto client = entry.client.lock())
            {
                clients.push_back(std::move(client));
            }
        }
        return clients;
    }

private:
    struct Entry
    {
        const ClientCore* address;
        std::weak_ptr<ClientCore> client;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    int starting_ = 0;
    std::vector<Entry> clients_;
};

// begin_start() and end_start() around one start, however it ends.
class Starting
{
public:
    Starting() { LiveClients::instance().begin_start(); }
    ~Starting()
    {
        if (!done_)
        {
            LiveClients::instance().end_start(nullptr);
        }
    }
    Starting(const Starting&) = delete;
    Starting& operator=(const Starting&) = delete;

    bool taken_in(const std::shared_ptr<ClientCore>& client)
    {
        done_ = true;
        return LiveClients::instance().end_start(client);
    }

private:
    bool done_ = false;
};

std::shared_ptr<PythonCallable> held(const py::object& callable)
{
    return callable.is_none() ? nullptr : std::make_shared<PythonCallable>(callable);
}

}  // namespace

ClientCore::ClientCore(std::string participant_name, const py::object& log)
    : name_(std::move(participant_name)), callbacks_(std::make_shared<ClientCallbacks>())
{
    callbacks_->log = held(log);
    callbacks_->client = this;
    if (callbacks_->log)
    {
        held_.push_back(callbacks_->log);
    }
}

std::shared_ptr<ClientCore> ClientCore::start(uint32_t domain_id, uint16_t client_setting,
                                              std::string participant_name, const py::object& log)
{
    Starting starting;
    std::shared_ptr<ClientCore> client(new ClientCore(participant_name, log));
    Moxel::LogFunction log_function = [callbacks = client->callbacks_](const std::string& line) {
        write_log_line(*callbacks, line);
    };
    ReleasedGil released;
    client->moxel_ =
        std::make_unique<Moxel>(domain_id, client_setting, std::move(participant_name), std::move(log_function));
    if (!starting.taken_in(client))
    {
        client->guard_.begin_end();
        client->stop();
        throw std::runtime_error("Python is exiting: the client \"" + client->name_ + "\" was ended as it started");
    }
    return client;
}

void ClientCore::subscribe(const std::string& topic, const py::object& on_message,
                           const std::string& filter_expression, const std::vector<std::string>& filter_parameters,
                           bool zero_copy)
{
    auto callback = std::make_shared<PythonCallable>(on_message);
    auto lender = zero_copy ? std::make_shared<PayloadLender>() : nullptr;
    Moxel::MessageFunction deliver = [callbacks = callbacks_, callback, lender, topic](
                                         std::string source, std::string dest, std::string type, std::string aux1,
                                         std::string aux2, std::vector<uint8_t>& data) {
        deliver_message(*callbacks, *callback, lender.get(), topic, source, dest, type, aux1, aux2, data);
    };
    {
        ReleasedGil released;
        moxel_->create_sub(topic, std::move(deliver), filter_expression, filter_parameters);
    }
    hold(std::move(callback));
}

void ClientCore::hold(std::shared_ptr<PythonCallable> callable)
{
    std::lock_guard<std::mutex> lock(held_mutex_);
    held_.push_back(std::move(callable));
}

int ClientCore::traverse(visitproc visit, void* arg) const
{
    std::lock_guard<std::mutex> lock(held_mutex_);
    for (const auto& callable : held_)
    {
        Py_VISIT(callable->get());
    }
    return 0;
}

void ClientCore::stop()
{
    moxel_.reset();  // waits for its threads, and so for running callbacks
    // No thread of the client calls Python any more: what it held goes, the
    // log too (which may refer back to the client's owner).
    std::vector<std::shared_ptr<PythonCallable>> released;
    {
        std::lock_guard<std::mutex> lock(held_mutex_);
        released.swap(held_);
    }
    released.push_back(std::move(callbacks_->log));
    released.clear();  // each takes the GIL to let go
    LiveClients::instance().forget(this);
    guard_.mark_ended();
}

void ClientCore::end()
{
    if (!guard_.begin_end())
    {
        guard_.wait_ended(no_deadline);
        return;
    }
    guard_.wait_for_calls(no_deadline);
    stop();
}

void ClientCore::end_unless_begun()
{
    if (guard_.begin_end())
    {
        guard_.wait_for_calls(no_deadline);
        stop();
    }
}

void ClientCore::end_on_own_thread()
{
    if (!guard_.begin_end())
    {
        return;
    }
    std::thread ender([client = shared_from_this()] {
        client->guard_.wait_for_calls(no_deadline);
        client->stop();
    });
    // Named as the library names its own threads (docs/library.md).
    pthread_setname_np(ender.native_handle(), "mx-py-close");
    ender.detach();
}

bool ClientCore::end_at_exit(Clock::time_point deadline)
{
    if (!guard_.begin_end())
    {
        return guard_.wait_ended(deadline);
    }
    if (guard_.wait_for_calls(deadline) && callbacks_->gate.wait_for_calls(deadline))
    {
        stop();
        return true;
    }
    // What still runs holds the client: it is left to the end of the
    // process, its threads with it, rather than waited for.
    (void)moxel_.release();
    LiveClients::instance().forget(this);
    guard_.mark_ended();
    return false;
}

void end_clients_at_exit()
{
    begin_exit();
    ReleasedGil released;
    const Clock::time_point deadline = Clock::now() + exit_grace;
    for (const auto& client : LiveClients::instance().after_starts(deadline))
    {
        if (!client->end_at_exit(deadline))
        {
            std::fprintf(stderr,
                         "moxel: at exit, a call or callback of the client \"%s\" had not returned after %lld s; "
                         "the client is left to end with the process\n",
                         client->name().c_str(), static_cast<long long>(exit_grace.count()));
        }
    }
}

}  // namespace moxel_python
