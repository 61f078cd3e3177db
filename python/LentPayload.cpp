#include "LentPayload.h"

#include <new>

namespace moxel_python {

namespace {

// The bytes a view reads: the subscription's buffer while lent, then (when
// a view outlived the callback) the same buffer, given to this object.
struct Exporter
{
    PyObject_HEAD
    const uint8_t* data;
    Py_ssize_t size;
    // How many buffers it exported that are not released yet.
    Py_ssize_t exports;
    // Whether new views may be made: only while the callback runs.
    bool lent;
    // The buffer, once it was given up to views that outlived the callback
    // (made in place in new_exporter, so that taking it cannot fail).
    std::vector<uint8_t> kept;
};

PyTypeObject* exporter_type = nullptr;

// A valid address for an empty payload, whose vector may have none.
const uint8_t no_bytes = 0;

int get_buffer(PyObject* self, Py_buffer* view, int flags)
{
    auto* exporter = reinterpret_cast<Exporter*>(self);
    if (!exporter->lent)
    {
        PyErr_SetString(PyExc_ValueError, "a message's payload view is released when its callback returns: "
                                          "copy it (bytes(data)) to keep the payload");
        view->obj = nullptr;
        return -1;
    }
    if (PyBuffer_FillInfo(view, self, const_cast<uint8_t*>(exporter->data), exporter->size, 1, flags) != 0)
    {
        return -1;
    }
    ++exporter->exports;
    return 0;
}

void release_buffer(PyObject* self, Py_buffer*)
{
    --reinterpret_cast<Exporter*>(self)->exports;
}

void deallocate(PyObject* self)
{
    auto* exporter = reinterpret_cast<Exporter*>(self);
    exporter->kept.~vector();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* new_exporter()
{
    PyObject* self = exporter_type->tp_alloc(exporter_type, 0);
    if (self != nullptr)
    {
        auto* exporter = reinterpret_cast<Exporter*>(self);
        exporter->data = &no_bytes;
        exporter->size = 0;
        exporter->exports = 0;
        exporter->lent = false;
        new (&exporter->kept) std::vector<uint8_t>();
    }
    return self;
}

}  // namespace

void define_lent_payload_type()
{
    static PyType_Slot slots[] = {
        {Py_bf_getbuffer, reinterpret_cast<void*>(get_buffer)},
        {Py_bf_releasebuffer, reinterpret_cast<void*>(release_buffer)},
        {Py_tp_dealloc, reinterpret_cast<void*>(deallocate)},
        {Py_tp_doc, const_cast<char*>("The payload of one message, lent to its callback (memoryview.obj).")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"moxel.LentPayload", sizeof(Exporter), 0, Py_TPFLAGS_DEFAULT, slots};
    // Never freed: exporters may outlive the module's other objects.
    exporter_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (exporter_type == nullptr)
    {
        throw pybind11::error_already_set();
    }
}

PayloadLender::~PayloadLender()
{
    release_reference(exporter_);
}

PyRef PayloadLender::lend(std::vector<uint8_t>& data)
{
    if (exporter_ == nullptr)
    {
        exporter_ = new_exporter();
        if (exporter_ == nullptr)
        {
            return PyRef();
        }
    }
    auto* exporter = reinterpret_cast<Exporter*>(exporter_);
    exporter->data = data.empty() ? &no_bytes : data.data();
    exporter->size = static_cast<Py_ssize_t>(data.size());
    exporter->lent = true;
    PyRef view(PyMemoryView_FromObject(exporter_));
    if (!view)
    {
        exporter->lent = false;
    }
    return view;
}

void PayloadLender::take_back(PyRef view, std::vector<uint8_t>& data)
{
    if (exporter_ == nullptr)
    {
        return;  // nothing was lent: the message's texts could not be made Python strings
    }
    auto* exporter = reinterpret_cast<Exporter*>(exporter_);
    exporter->lent = false;
    if (view && Py_REFCNT(view.get()) > 1)
    {
        // The callback kept the view: released, it raises ValueError from
        // now on. One that exports its buffer (BufferError) stays as it is.
        const PyRef released(PyObject_CallMethod(view.get(), "release", nullptr));
        if (!released)
        {
            PyErr_Clear();
        }
    }
    { const PyRef dropped(std::move(view)); }
    if (exporter->exports > 0)
    {
        // Something made from the view still reads these bytes: they stay
        // where they are, in the buffer given to it; the slot gets a new one.
        exporter->kept.swap(data);
    }
    else if (Py_REFCNT(exporter_) == 1)
    {
        return;  // nothing refers to it: lent again for the next message
    }
    // Kept past the callback (its views, or the object itself through
    // memoryview.obj): it makes no new view, and the next message gets a
    // new exporter.
    Py_DECREF(exporter_);
    exporter_ = nullptr;
}

}  // namespace moxel_python
