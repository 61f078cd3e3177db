// The bus client for Python: a thin layer over libmoxel's Moxel and
// BusSurvey. The GIL is released whenever the client may block (publish,
// waits, construction and destruction, which wait for the client's threads)
// and taken on the client's threads to call Python back. Every client still
// open when Python exits is ended by the exit hook first (ClientCore.h);
// clients are shown to the garbage collector, so one caught in a reference
// cycle through its own callbacks is ended like any other unreachable one.
#include "Client.h"
#include "ClientCore.h"
#include "LentPayload.h"
#include "PythonThreads.h"

#include "moxel/BusSurvey.h"
#include "moxel/Errors.h"
#include "moxel/Moxel.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include <pthread.h>

namespace py = pybind11;
using moxel_python::Client;
using moxel_python::ReleasedGil;

namespace {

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

// A participant that only listens to discovery; it calls no Python back.
class Survey
{
public:
    Survey(uint32_t domain_id, std::string participant_name)
    {
        ReleasedGil released;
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
        if (ending)
        {
            ReleasedGil released;
            ending.reset();
        }
    }

private:
    std::unique_ptr<moxel::BusSurvey> survey_;
};

// The Client's instance, once its constructor has run (the garbage
// collector may look at it before).
Client* constructed_client(PyObject* self)
{
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    const py::detail::value_and_holder holder = instance->get_value_and_holder(nullptr, false);
    return holder && holder.holder_constructed() ? holder.value_ptr<Client>() : nullptr;
}

// A client holds Python callables that may refer back to it (a callback
// that uses the client, a method of an object that owns it): the garbage
// collector sees them, and ends a client found in such a cycle.
void show_client_to_the_garbage_collector(PyHeapTypeObject* heap_type)
{
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    // Ending a client releases the GIL while it waits for the client's
    // threads, and the collector may run meanwhile: it must no longer see
    // the object (pybind11 2.10's dealloc leaves it tracked).
    type->tp_dealloc = [](PyObject* self) {
        PyObject_GC_UnTrack(self);
        py::detail::pybind11_object_dealloc(self);
    };
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        Py_VISIT(Py_TYPE(self));
        const Client* client = constructed_client(self);
        return client != nullptr ? client->traverse(visit, arg) : 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (Client* client = constructed_client(self))
        {
            client->clear();
        }
        return 0;
    };
}

}  // namespace

PYBIND11_MODULE(_moxel, module)
{
    module.doc() = "The bus client (libmoxel) for Python; use the moxel package, which wraps this module.";
    moxel_python::note_finalizing_thread();
    moxel_python::define_lent_payload_type();

    // The client's typed errors, all RuntimeError; std::invalid_argument is ValueError.
    py::register_exception<moxel::PublishTimeout>(module, "PublishTimeout", PyExc_RuntimeError);
    py::register_exception<moxel::PermissionDenied>(module, "PermissionDenied", PyExc_RuntimeError);
    py::register_exception<moxel::CredentialError>(module, "CredentialError", PyExc_RuntimeError);
    py::register_exception<moxel::DdsError>(module, "DdsError", PyExc_RuntimeError);

    module.attr("max_payload_size") = Moxel::max_payload_size;
    module.attr("default_client_setting") = Moxel::default_client_setting;
    module.attr("max_domain_id") = Moxel::max_domain_id;
    module.attr("wire_type_name") = Moxel::wire_type_name;
    module.attr("exit_grace") = std::chrono::duration<double>(moxel_python::exit_grace).count();

    py::class_<Client>(module, "Client", py::custom_type_setup(show_client_to_the_garbage_collector))
        .def(py::init<uint32_t, uint16_t, std::string, py::object>(), py::arg("domain_id"), py::arg("client_setting"),
             py::arg("participant_name"), py::arg("log"))
        .def("close", &Client::close)
        .def_property_readonly("closed", &Client::closed)
        .def("create_pub", &Client::create_pub, py::arg("topic"))
        .def("create_sub", &Client::create_sub, py::arg("topic"), py::arg("on_message"),
             py::arg("filter_expression"), py::arg("filter_parameters"), py::arg("zero_copy"))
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

    module.def(
        "name_this_thread",
        [](const std::string& name) {
            // As the library names its own threads (docs/library.md): Linux keeps 15 bytes.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        },
        py::arg("name"), "Names the calling thread for ps, top -H and core dumps.");
    module.def("end_clients_at_exit", &moxel_python::end_clients_at_exit,
               "Ends every client still open; the moxel package registers it with atexit.");
}
