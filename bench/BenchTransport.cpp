#include "BenchTransport.h"

#include <stdexcept>

namespace moxel_bench {

TransportKind transport_kind_from(const std::string& name)
{
    for (const TransportKind kind :
         {TransportKind::moxel, TransportKind::latency_mode, TransportKind::raw, TransportKind::uds})
    {
        if (name == name_of(kind))
        {
            return kind;
        }
    }
    throw std::invalid_argument("unknown transport \"" + name + "\" (moxel, latency_mode, raw or uds)");
}

const char* name_of(TransportKind kind)
{
    switch (kind)
    {
    case TransportKind::moxel:
        return "moxel";
    case TransportKind::latency_mode:
        return "latency_mode";
    case TransportKind::raw:
        return "raw";
    case TransportKind::uds:
        return "uds";
    }
    return "?";
}

std::unique_ptr<BenchTransport> make_transport(const TransportOptions& options, ReceiveFunction on_receive)
{
    switch (options.kind)
    {
    case TransportKind::moxel:
    case TransportKind::latency_mode:
        return make_moxel_transport(options, std::move(on_receive));
    case TransportKind::raw:
        return make_raw_transport(options, std::move(on_receive));
    case TransportKind::uds:
        return make_socket_transport(options, std::move(on_receive));
    }
    throw std::invalid_argument("unknown transport");
}

}  // namespace moxel_bench
