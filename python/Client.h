// moxel._moxel.Client, the bus client's Python face: each call uses the
// client through its ClientCore (RuntimeError once it is closed) and
// releases the GIL whenever the client may block.
#pragma once

#include "ClientCore.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace moxel_python {

class Client
{
public:
    Client(uint32_t domain_id, uint16_t client_setting, std::string participant_name, const pybind11::object& log);
    /// The last reference went: the client is ended.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Ends the client once running calls and callbacks have returned;
    /// RuntimeError inside one of its own callbacks (it would wait for itself).
    void close();
    bool closed() const { return core_->ending(); }

    void create_pub(const std::string& topic);
    /// `zero_copy`: the payload is a read-only memoryview valid during the
    /// callback (LentPayload.h) instead of a bytes copy.
    void create_sub(const std::string& topic, const pybind11::object& on_message, const std::string& filter_expression,
                    const std::vector<std::string>& filter_parameters, bool zero_copy);
    /// `data` is any bytes-like object, read in place during the call.
    void publish(const std::string& topic, const std::string& source, const std::string& dest,
                 const std::string& type, const pybind11::object& data, const std::string& aux1,
                 const std::string& aux2);
    bool wait_for_subscribers(const std::string& topic, std::size_t count, double timeout_s);
    bool wait_for_acknowledgments(const std::string& topic, double timeout_s);
    pybind11::dict subscription_counts(const std::string& topic);

    /// tp_traverse: the Python callables the client holds.
    int traverse(visitproc visit, void* arg) const { return core_->traverse(visit, arg); }
    /// tp_clear: the garbage collector found the client unreachable.
    void clear();

private:
    // Ends the client when nothing refers to it any more.
    void end_unreferenced() noexcept;

    const std::shared_ptr<ClientCore> core_;
};

}  // namespace moxel_python
