#include "PythonCalls.h"

#include "PythonThreads.h"

#include <cstdio>

namespace moxel_python {

namespace {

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

PyObject* new_text(const std::string& text, const char* errors)
{
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), errors);
}

// (source, dest, type, aux1, aux2, data); null with the exception set when
// a text is not UTF-8.
PyRef message_arguments(const std::string& source, const std::string& dest, const std::string& type,
                        const std::string& aux1, const std::string& aux2, const std::vector<uint8_t>& data)
{
    PyRef arguments(PyTuple_New(6));
    if (!arguments)
    {
        return arguments;
    }
    const std::string* texts[] = {&source, &dest, &type, &aux1, &aux2};
    for (Py_ssize_t i = 0; i < 5; ++i)
    {
        PyObject* text = new_text(*texts[i], nullptr);
        if (text == nullptr)
        {
            return PyRef();
        }
        PyTuple_SET_ITEM(arguments.get(), i, text);  // steals the reference
    }
    PyObject* bytes =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
    if (bytes == nullptr)
    {
        return PyRef();
    }
    PyTuple_SET_ITEM(arguments.get(), 5, bytes);
    return arguments;
}

// The exception being raised, as the traceback module writes it; cleared.
std::string traceback_text()
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    const PyRef type_ref(type), value_ref(value), trace_ref(trace);
    const PyRef module(PyImport_ImportModule("traceback"));
    const PyRef lines(module ? PyObject_CallMethod(module.get(), "format_exception", "OOO", type ? type : Py_None,
                                                   value ? value : Py_None, trace ? trace : Py_None)
                             : nullptr);
    const PyRef nothing(PyUnicode_FromString(""));
    const PyRef text(lines && nothing ? PyUnicode_Join(nothing.get(), lines.get()) : nullptr);
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 == nullptr)
    {
        PyErr_Clear();
        return "(its traceback could not be written)\n";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

// GIL held. Without a log, or when the log raises, the line goes to stderr.
void write_to_log(const ClientCallbacks& callbacks, const std::string& line)
{
    if (!callbacks.log)
    {
        std::fprintf(stderr, "%s%s", line.c_str(), !line.empty() && line.back() == '\n' ? "" : "\n");
        return;
    }
    const PyRef text(new_text(line, "replace"));
    const PyRef result(text ? PyObject_CallOneArg(callbacks.log->get(), text.get()) : nullptr);
    if (!result)
    {
        std::fprintf(stderr, "moxel: the log callback raised:\n%s", traceback_text().c_str());
    }
}

}  // namespace

PythonCallable::PythonCallable(const pybind11::object& callable) : callable_(callable.inc_ref().ptr()) {}

PythonCallable::~PythonCallable()
{
    if (this_thread_holds_gil())
    {
        Py_DECREF(callable_);
        return;
    }
    if (!may_take_gil())
    {
        return;  // Python finalizes: left behind
    }
    const PyGILState_STATE state = ensure_gil();
    Py_DECREF(callable_);
    PyGILState_Release(state);
}

bool in_callback_of(const void* client)
{
    return client_in_callback == client;
}

void deliver_message(ClientCallbacks& callbacks, const PythonCallable& on_message, const std::string& topic,
                     const std::string& source, const std::string& dest, const std::string& type,
                     const std::string& aux1, const std::string& aux2, const std::vector<uint8_t>& data)
{
    const CallbackEntry entry(callbacks.gate);
    if (!entry)
    {
        return;
    }
    with_gil_on_client_thread([&] {
        const CallbackScope scope(callbacks.client);
        const PyRef arguments = message_arguments(source, dest, type, aux1, aux2, data);
        const PyRef result(arguments ? PyObject_Call(on_message.get(), arguments.get(), nullptr) : nullptr);
        if (!result)
        {
            write_to_log(callbacks, "moxel: message callback of the subscription to \"" + topic + "\" raised:\n" +
                                        traceback_text());
        }
    });
}

void write_log_line(ClientCallbacks& callbacks, const std::string& line)
{
    if (!callbacks.log)
    {
        return;
    }
    const CallbackEntry entry(callbacks.gate);
    if (!entry)
    {
        return;
    }
    with_gil_on_client_thread([&] {
        const CallbackScope scope(callbacks.client);
        write_to_log(callbacks, line);
    });
}

}  // namespace moxel_python
