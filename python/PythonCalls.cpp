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

// The texts of a message as Python strings; false with the exception set
// when one is not UTF-8.
bool message_texts(const std::string* const (&texts)[5], PyRef (&out)[5])
{
    for (std::size_t i = 0; i < 5; ++i)
    {
        out[i] = PyRef(new_text(*texts[i], nullptr));
        if (!out[i])
        {
            return false;
        }
    }
    return true;
}

PyRef bytes_of(const std::vector<uint8_t>& data)
{
    return PyRef(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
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
    release_reference(callable_);
}

bool in_callback_of(const void* client)
{
    return client_in_callback == client;
}

void deliver_message(ClientCallbacks& callbacks, const PythonCallable& on_message, PayloadLender* lender,
                     const std::string& topic, const std::string& source, const std::string& dest,
                     const std::string& type, const std::string& aux1, const std::string& aux2,
                     std::vector<uint8_t>& data)
{
    const CallbackEntry entry(callbacks.gate);
    if (!entry)
    {
        return;
    }
    with_gil_on_client_thread([&] {
        const CallbackScope scope(callbacks.client);
        PyRef payload;
        bool called = false;
        {
            PyRef texts[5];
            if (message_texts({&source, &dest, &type, &aux1, &aux2}, texts))
            {
                payload = lender != nullptr ? lender->lend(data) : bytes_of(data);
            }
            if (payload)
            {
                PyObject* arguments[] = {texts[0].get(), texts[1].get(), texts[2].get(),
                                         texts[3].get(), texts[4].get(), payload.get()};
                const PyRef result(PyObject_Vectorcall(on_message.get(), arguments, 6, nullptr));
                called = static_cast<bool>(result);
            }
        }
        if (!called)
        {
            // The traceback (which holds the callback's frame, and so the
            // payload) is let go before the payload is taken back.
            write_to_log(callbacks, "moxel: message callback of the subscription to \"" + topic + "\" raised:\n" +
                                        traceback_text());
        }
        if (lender != nullptr)
        {
            lender->take_back(std::move(payload), data);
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
