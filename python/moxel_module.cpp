// The bus client for Python: a thin layer over libmoxel's Moxel and
// BusSurvey. The GIL is released whenever the client may block (publish,
// waits, construction and destruction, which wait for the client's threads)
// and taken on the client's threads to call Python back.
#include "moxel/BusSurvey.h"
#include "moxel/Errors.h"
#include "moxel/Moxel.h"

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace py = pybind11;

namespace {

// A Python callable held by the client's threads: whatever thread drops the
// last reference, the object is released under the GIL.
class PythonCallable
{
public:
    explicit PythonCallable(py::object callable) : callable_(std::move(callable)) {}
    ~PythonCallable()
    {
        py::gil_scoped_acquire gil;
        callable_ = py::object();
    }
    PythonCallable(const PythonCallable&) = delete;
    PythonCallable& operator=(const PythonCallable&) = delete;

    const py::object& get() const { return callable_; }

private:
    py::object callable_;
};

// Gives the calling thread (one of the client's, which Python did not
// start) a Python thread state of its own for as long as it lives. Without
// it, taking the GIL makes and frees one per callback (an allocation and a
// few system calls per message). The first PyGILState_Ensure makes it and
// its count never drops to zero again; the GIL is let go at once.
void keep_a_thread_state()
{
    thread_local bool kept = false;
    if (!kept)
    {
        kept = true;
        PyGILState_Ensure();
        PyEval_SaveThread();
    }
}

// The client whose callback runs on this thread, if any: ending a client
// from inside its own callback would wait for that very callback.
thread_local const void* client_in_callback = nullptr;

class CallbackScope
{
public:
    explicit CallbackScope(const void* client) : previous_(client_in_callback) { client_in_callback = client; }
    ~CallbackScope() { client_in_callback = previous_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    const void* previous_;
};

// The Python exception being handled, as the traceback module writes it.
std::string traceback_of(py::error_already_set& error)
{
    try
    {
        py::object lines =
            py::module_::import("traceback").attr("format_exception")(error.type(), error.value(), error.trace());
        return py::str("").attr("join")(lines).cast<std::string>();
    }
    catch (const std::exception&)
    {
        return error.what();
    }
}

std::shared_ptr<PythonCallable> held(const py::object& callable)
{
    return callable.is_none() ? nullptr : std::make_shared<PythonCallable>(callable);
}

class Client
{
public:
    Client(uint32_t domain_id, uint16_t client_setting, std::string participant_name, py::object log)
        : log_(held(log))
    {
        Moxel::LogFunction log_function = [log = log_, self = this](const std::string& line) {
            write_log(log, self, line);
        };
        py::gil_scoped_release released;
        client_ = std::make_unique<Moxel>(domain_id, client_setting, std::move(participant_name),
                                          std::move(log_function));
    }

    ~Client()
    {
        if (client_in_callback == this && client_)
        {
            // The last reference went inside the client's own callback,
            // which the client's end waits for: it ends on a thread of its
            // own once the callback has returned.
            std::thread ender([ending = std::move(client_)]() mutable { ending.reset(); });
            // Named as the library names its own threads (docs/library.md).
            pthread_setname_np(ender.native_handle(), "mx-py-close");
            ender.detach();
            return;
        }
        close();
    }

    void close()
    {
        if (client_in_callback == this)
        {
            throw std::runtime_error("a client cannot be ended from inside its own callback, which it would wait "
                                     "for: end it from another thread");
        }
        std::unique_ptr<Moxel> ending = std::move(client_);
        py::gil_scoped_release released;
        ending.reset();
    }

    bool closed() const { return !client_; }

    void create_pub(const std::string& topic)
    {
        Moxel& client = open();
        py::gil_scoped_release released;
        client.create_pub(topic);
    }

    void create_sub(const std::string& topic, const py::object& on_message, const std::string& filter_expression,
                    const std::vector<std::string>& filter_parameters)
    {
        if (!PyCallable_Check(on_message.ptr()))
        {
            throw py::type_error("on_message must be callable");
        }
        Moxel& client = open();
        auto callback = held(on_message);
        auto log = log_;
        const void* self = this;
        Moxel::MessageFunction deliver = [callback, log, self, topic](std::string source, std::string dest,
                                                                     std::string type, std::string aux1,
                                                                     std::string aux2, std::vector<uint8_t>& data) {
            keep_a_thread_state();
            py::gil_scoped_acquire gil;
            CallbackScope scope(self);
            try
            {
                callback->get()(source, dest, type, aux1, aux2,
                                py::bytes(reinterpret_cast<const char*>(data.data()), data.size()));
            }
            catch (py::error_already_set& error)
            {
                write_log(log, self,
                          "moxel: message callback of the subscription to \"" + topic + "\" raised:\n" +
                              traceback_of(error));
            }
        };
        py::gil_scoped_release released;
        client.create_sub(topic, std::move(deliver), filter_expression, filter_parameters);
    }

    void publish(const std::string& topic, const std::string& source, const std::string& dest, const std::string& type,
                 const py::bytes& data, const std::string& aux1, const std::string& aux2)
    {
        Moxel& client = open();
        // A view of the bytes object, which the caller holds during the call.
        char* bytes = nullptr;
        Py_ssize_t length = 0;
        PyBytes_AsStringAndSize(data.ptr(), &bytes, &length);
        py::gil_scoped_release released;
        client.publish(topic, source, dest, type, bytes, static_cast<uint64_t>(length), aux1, aux2);
    }

    bool wait_for_subscribers(const std::string& topic, std::size_t count, double timeout_s)
    {
        Moxel& client = open();
        py::gil_scoped_release released;
        return client.wait_for_subscribers(topic, count, to_ms(timeout_s));
    }

    bool wait_for_acknowledgments(const std::string& topic, double timeout_s)
    {
        Moxel& client = open();
        py::gil_scoped_release released;
        return client.wait_for_acknowledgments(topic, to_ms(timeout_s));
    }

    py::dict subscription_counts(const std::string& topic)
    {
        const Moxel::SubscriptionCounts counts = open().subscription_counts(topic);
        py::dict out;
        out["taken"] = counts.taken;
        out["delivered"] = counts.delivered;
        out["pending"] = counts.pending;
        out["stale_replay"] = counts.stale_replay;
        out["duplicate"] = counts.duplicate;
        out["out_of_order"] = counts.out_of_order;
        out["malformed"] = counts.malformed;
        out["dropped"] = counts.dropped();
        return out;
    }

private:
    static std::chrono::milliseconds to_ms(double seconds)
    {
        if (!(seconds >= 0))
        {
            throw std::invalid_argument("a timeout is a number of seconds, 0 or more");
        }
        return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
    }

    Moxel& open()
    {
        if (!client_)
        {
            throw std::runtime_error("the client is closed");
        }
        return *client_;
    }

    static void write_log(const std::shared_ptr<PythonCallable>& log, const void* self, const std::string& line)
    {
        keep_a_thread_state();
        py::gil_scoped_acquire gil;
        if (!log)
        {
            return;
        }
        CallbackScope scope(self);
        try
        {
            log->get()(line);
        }
        catch (py::error_already_set& error)
        {
            // Nowhere else to say it: the log function itself failed.
            std::fprintf(stderr, "moxel: the log callback raised:\n%s", traceback_of(error).c_str());
        }
    }

    std::shared_ptr<PythonCallable> log_;
    std::unique_ptr<Moxel> client_;
};

py::dict endpoint_dict(const moxel::BusEndpoint& endpoint)
{
    py::dict out;
    out["is_writer"] = endpoint.is_writer;
    out["owner"] = endpoint.owner.name;
    out["owner_guid_prefix"] = endpoint.owner.guid_prefix;
    out["guid"] = endpoint.guid;
    out["reliability"] = endpoint.reliability;
    out["durability"] = endpoint.durability;
    out["history"] = endpoint.history;
    out["companion"] = endpoint.companion;
    out["filter_expression"] = endpoint.filter_expression;
    out["filter_parameters"] = endpoint.filter_parameters;
    return out;
}

py::dict snapshot_dict(const moxel::BusSnapshot& snapshot)
{
    py::list members;
    for (const auto& member : snapshot.members)
    {
        py::dict entry;
        entry["name"] = member.name;
        entry["guid_prefix"] = member.guid_prefix;
        members.append(entry);
    }
    py::dict topics;
    for (const auto& [name, topic] : snapshot.topics)
    {
        py::list endpoints;
        for (const auto& endpoint : topic.endpoints)
        {
            endpoints.append(endpoint_dict(endpoint));
        }
        py::dict entry;
        entry["type_name"] = topic.type_name;
        entry["endpoints"] = endpoints;
        topics[py::str(name)] = entry;
    }
    py::dict out;
    out["members"] = members;
    out["topics"] = topics;
    return out;
}

// A participant that only listens to discovery.
class Survey
{
public:
    Survey(uint32_t domain_id, std::string participant_name)
    {
        py::gil_scoped_release released;
        survey_ = std::make_unique<moxel::BusSurvey>(domain_id, std::move(participant_name),
                                                     [](const std::string&) {});
    }
    ~Survey() { close(); }

    py::dict snapshot() const
    {
        if (!survey_)
        {
            throw std::runtime_error("the survey is closed");
        }
        return snapshot_dict(survey_->snapshot());
    }

    void close()
    {
        std::unique_ptr<moxel::BusSurvey> ending = std::move(survey_);
        py::gil_scoped_release released;
        ending.reset();
    }

private:
    std::unique_ptr<moxel::BusSurvey> survey_;
};

}  // namespace

PYBIND11_MODULE(_moxel, module)
{
    module.doc() = "The bus client (libmoxel) for Python; use the moxel package, which wraps this module.";

    // The client's typed errors, all RuntimeError; std::invalid_argument is ValueError.
    py::register_exception<moxel::PublishTimeout>(module, "PublishTimeout", PyExc_RuntimeError);
    py::register_exception<moxel::PermissionDenied>(module, "PermissionDenied", PyExc_RuntimeError);
    py::register_exception<moxel::CredentialError>(module, "CredentialError", PyExc_RuntimeError);
    py::register_exception<moxel::DdsError>(module, "DdsError", PyExc_RuntimeError);

    module.attr("max_payload_size") = Moxel::max_payload_size;
    module.attr("default_client_setting") = Moxel::default_client_setting;
    module.attr("max_domain_id") = Moxel::max_domain_id;
    module.attr("wire_type_name") = Moxel::wire_type_name;

    py::class_<Client>(module, "Client")
        .def(py::init<uint32_t, uint16_t, std::string, py::object>(), py::arg("domain_id"), py::arg("client_setting"),
             py::arg("participant_name"), py::arg("log"))
        .def("close", &Client::close)
        .def_property_readonly("closed", &Client::closed)
        .def("create_pub", &Client::create_pub, py::arg("topic"))
        .def("create_sub", &Client::create_sub, py::arg("topic"), py::arg("on_message"),
             py::arg("filter_expression"), py::arg("filter_parameters"))
        .def("publish", &Client::publish, py::arg("topic"), py::arg("source"), py::arg("dest"), py::arg("type"),
             py::arg("data"), py::arg("aux1"), py::arg("aux2"))
        .def("wait_for_subscribers", &Client::wait_for_subscribers, py::arg("topic"), py::arg("count"),
             py::arg("timeout"))
        .def("wait_for_acknowledgments", &Client::wait_for_acknowledgments, py::arg("topic"), py::arg("timeout"))
        .def("subscription_counts", &Client::subscription_counts, py::arg("topic"));

    py::class_<Survey>(module, "Survey")
        .def(py::init<uint32_t, std::string>(), py::arg("domain_id"), py::arg("participant_name"))
        .def("snapshot", &Survey::snapshot)
        .def("close", &Survey::close);
}
