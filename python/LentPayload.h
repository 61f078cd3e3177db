// A message's payload lent to its callback without a copy: a read-only
// memoryview over the subscription's own buffer, valid while the callback
// runs. When the callback returns the view is released (using it raises
// ValueError) and the buffer goes back to the subscription for the next
// message. What was made from the view and outlived the callback (a slice,
// another memoryview, a PickleBuffer or anything else holding the bytes'
// address) is given the buffer instead, so that nothing ever reads memory
// the next message overwrites; the subscription takes a new buffer.
// One lender per subscription, used on its delivery thread with the GIL held.
#pragma once

#include "PythonThreads.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace moxel_python {

class PayloadLender
{
public:
    PayloadLender() = default;
    /// Lets go of its exporter under the GIL, or leaves it behind once
    /// Python finalizes.
    ~PayloadLender();
    PayloadLender(const PayloadLender&) = delete;
    PayloadLender& operator=(const PayloadLender&) = delete;

    /// A read-only memoryview over `data` for one callback; null with the
    /// Python exception set when it could not be made.
    PyRef lend(std::vector<uint8_t>& data);

    /// After the callback, once nothing of the call itself holds the view
    /// any more: releases it, and gives `data`'s buffer to whatever still
    /// refers to its bytes.
    void take_back(PyRef view, std::vector<uint8_t>& data);

private:
    // The object that exports the bytes to the view; reused from message
    // to message while nothing kept it past its callback.
    PyObject* exporter_ = nullptr;
};

/// Makes the exporters' type; at import, with the GIL. Raises on failure.
void define_lent_payload_type();

}  // namespace moxel_python
