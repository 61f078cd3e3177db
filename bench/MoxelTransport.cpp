#include "BenchTransport.h"

#include "moxel/Moxel.h"

namespace moxel_bench {
namespace {

class MoxelTransport final : public BenchTransport
{
public:
    MoxelTransport(const TransportOptions& options, ReceiveFunction on_receive)
        : client_(options.domain,
                  Moxel::ClientSettings{bench_blocking_ms, options.kind == TransportKind::latency_mode
                                                               ? moxel::Delivery::receive_thread
                                                               : moxel::Delivery::delivery_thread},
                  options.participant_name, options.log ? options.log : [](const std::string&) {})
        , send_topic_(options.send_topic)
        , source_(options.participant_name)
    {
        if (!send_topic_.empty())
        {
            client_.create_pub(send_topic_);
        }
        if (!options.receive_topic.empty())
        {
            client_.create_sub(
                options.receive_topic,
                [on_receive = std::move(on_receive)](std::string, std::string dest, std::string type, std::string,
                                                     std::string, std::vector<uint8_t>& data) {
                    on_receive(BenchMessage{dest, type, data.data(), data.size()});
                },
                options.filter, {});
        }
    }

    void send(const std::string& dest, const std::string& type, const uint8_t* data, std::size_t size) override
    {
        client_.publish(send_topic_, Moxel::OutgoingMessage{source_, dest, type, {}, {}, data, size});
    }

    bool wait_for_peer(std::chrono::milliseconds timeout) override
    {
        return client_.wait_for_subscribers(send_topic_, 1, timeout);
    }

    bool wait_for_acknowledgments(std::chrono::milliseconds timeout) override
    {
        return client_.wait_for_acknowledgments(send_topic_, timeout);
    }

private:
    Moxel client_;
    std::string send_topic_;
    std::string source_;
};

}  // namespace

std::unique_ptr<BenchTransport> make_moxel_transport(const TransportOptions& options, ReceiveFunction on_receive)
{
    return std::make_unique<MoxelTransport>(options, std::move(on_receive));
}

}  // namespace moxel_bench
