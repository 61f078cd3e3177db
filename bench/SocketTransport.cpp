// The floor for two processes on one host: a Unix domain socket pair, one
// datagram per message, with the same fields as the bus carries.
#include "BenchTransport.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace moxel_bench {
namespace {

// Each datagram: dest length, dest, type length, type, payload.
class SocketTransport final : public BenchTransport
{
public:
    SocketTransport(const TransportOptions& options, ReceiveFunction on_receive)
        : fd_(options.socket_fd)
        , on_receive_(std::move(on_receive))
    {
        if (fd_ < 0)
        {
            throw std::invalid_argument("the uds transport needs the socket of its pair");
        }
        receiver_ = std::thread([this] { receive_until_closed(); });
    }

    ~SocketTransport() override
    {
        shutdown(fd_, SHUT_RDWR);
        receiver_.join();
        close(fd_);
    }

    void send(const std::string& dest, const std::string& type, const uint8_t* data, std::size_t size) override
    {
        frame_.clear();
        frame_.push_back(static_cast<uint8_t>(dest.size()));
        frame_.insert(frame_.end(), dest.begin(), dest.end());
        frame_.push_back(static_cast<uint8_t>(type.size()));
        frame_.insert(frame_.end(), type.begin(), type.end());
        frame_.insert(frame_.end(), data, data + size);
        while (::send(fd_, frame_.data(), frame_.size(), MSG_NOSIGNAL) < 0)
        {
            if (errno != EINTR)
            {
                throw std::runtime_error(std::string("cannot send on the socket pair: ") + std::strerror(errno));
            }
        }
    }

    bool wait_for_peer(std::chrono::milliseconds) override { return true; }
    // The socket is the acknowledgment: what send returned from is with the peer.
    bool wait_for_acknowledgments(std::chrono::milliseconds) override { return true; }

private:
    void receive_until_closed()
    {
        std::vector<uint8_t> buffer(1 << 20);
        for (;;)
        {
            const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR)
            {
                continue;
            }
            if (got <= 0)
            {
                return;
            }
            const uint8_t* at = buffer.data();
            const uint8_t* end = at + got;
            BenchMessage message;
            auto take_text = [&](std::string_view& text) {
                const std::size_t length = at < end ? *at++ : 0;
                const std::size_t available = std::min<std::size_t>(length, static_cast<std::size_t>(end - at));
                text = std::string_view(reinterpret_cast<const char*>(at), available);
                at += available;
            };
            take_text(message.dest);
            take_text(message.type);
            message.data = at;
            message.size = static_cast<std::size_t>(end - at);
            on_receive_(message);
        }
    }

    int fd_;
    ReceiveFunction on_receive_;
    std::vector<uint8_t> frame_;
    std::thread receiver_;
};

}  // namespace

std::unique_ptr<BenchTransport> make_socket_transport(const TransportOptions& options, ReceiveFunction on_receive)
{
    return std::make_unique<SocketTransport>(options, std::move(on_receive));
}

}  // namespace moxel_bench
