#include "participant/TcpSendQueue.h"

#include "common/ThreadName.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fastdds/rtps/common/LocatorList.hpp>
#include <fastdds/rtps/network/SenderResource.h>
#include <fastdds/rtps/transport/ChainingTransport.h>
#include <fastdds/rtps/transport/ChainingTransportDescriptor.h>
#include <fastdds/rtps/transport/TCPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/TCPv6TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

namespace moxel::detail {
namespace {

using eprosima::fastdds::rtps::ChainingTransport;
using eprosima::fastdds::rtps::ChainingTransportDescriptor;
using eprosima::fastdds::rtps::Locators;
using eprosima::fastdds::rtps::SendResourceList;
using eprosima::fastdds::rtps::TCPTransportDescriptor;
using eprosima::fastdds::rtps::TCPv4TransportDescriptor;
using eprosima::fastdds::rtps::TCPv6TransportDescriptor;
using eprosima::fastdds::rtps::TransportDescriptorInterface;
using eprosima::fastdds::rtps::TransportInterface;
using eprosima::fastdds::rtps::TransportReceiverInterface;
using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;
using eprosima::fastrtps::rtps::LocatorsIterator;
using eprosima::fastrtps::rtps::octet;
using eprosima::fastrtps::rtps::SenderResource;

/// The locator a TCP message to `destination` goes to when that carries a
/// WAN address (Fast DDS's own check in TCPTransportInterface::send).
Locator_t wan_form(const Locator_t& destination)
{
    Locator_t physical = IPLocator::toPhysicalLocator(destination);
    if (IPLocator::hasWan(destination))
    {
        IPLocator::setIPv4(physical, IPLocator::toWanstring(destination));
    }
    return physical;
}

/// What goes to one remote TCP endpoint (one connection), and the thread
/// that writes it out through the newest sender resource Fast DDS opened for
/// that endpoint, in the order it came. Nothing but this thread waits on
/// the socket, and it holds no Fast DDS entity's lock meanwhile.
class ConnectionQueue
{
public:
    explicit ConnectionQueue(const Locator_t& remote)
        : physical_(IPLocator::toPhysicalLocator(remote)), wan_(wan_form(remote)), thread_([this] { run(); })
    {
        name_thread(thread_, "mx-tcp-send");
    }

    ~ConnectionQueue() { stop(); }

    ConnectionQueue(const ConnectionQueue&) = delete;
    ConnectionQueue& operator=(const ConnectionQueue&) = delete;

    /// The sender resource that writes from now on: after a reconnection
    /// only the newest one holds the live connection.
    void write_through(SenderResource* sender)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sender_.store(sender, std::memory_order_release);
        changed_.notify_one();
    }

    /// Takes a copy of the message `from` hands on, for those of the
    /// destinations this connection reaches; false when it reaches none,
    /// `from` is not the connection's newest sender resource, or the queue
    /// is full and the message is dropped.
    bool push(const SenderResource* from, const octet* data, uint32_t size, LocatorsIterator* begin,
              LocatorsIterator* end)
    {
        // The participant hands every message to each of its sender
        // resources: the connection's older ones let it pass at once.
        if (from != sender_.load(std::memory_order_acquire))
        {
            return false;
        }
        std::vector<Locator_t> destinations;
        for (LocatorsIterator& it = *begin; it != *end; ++it)
        {
            if (IPLocator::toPhysicalLocator(*it) == physical_ || wan_form(*it) == wan_)
            {
                destinations.push_back(*it);
            }
        }
        if (destinations.empty())
        {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty queue takes any message, so that one larger than the
        // bound is never dropped for good.
        if (stopping_ || (queued_bytes_ + size > tcp_send_queue_bytes && !messages_.empty()))
        {
            return false;
        }
        messages_.push_back(Message{std::vector<octet>(data, data + size), std::move(destinations)});
        queued_bytes_ += size;
        changed_.notify_one();
        return true;
    }

    /// Drops what is queued and ends the thread, once a write under way has
    /// returned; the sender resources may go after it.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            messages_.clear();
            changed_.notify_one();
        }
        if (thread_.joinable())
        {
            thread_.join();
        }
    }

private:
    struct Message
    {
        std::vector<octet> bytes;
        std::vector<Locator_t> destinations;
    };

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true)
        {
            changed_.wait(lock, [this] { return stopping_ || (!messages_.empty() && sender_.load() != nullptr); });
            if (stopping_)
            {
                return;
            }
            const Message message = std::move(messages_.front());
            messages_.pop_front();
            SenderResource* sender = sender_.load();
            lock.unlock();
            Locators first(message.destinations.cbegin());
            Locators last(message.destinations.cend());
            // A message that the connection could not take (not connected
            // yet, or lost) is gone, as a lost datagram: the writer's
            // reliability sends it again.
            sender->send(message.bytes.data(), static_cast<uint32_t>(message.bytes.size()), &first, &last,
                         std::chrono::steady_clock::time_point::max());
            lock.lock();
            queued_bytes_ -= message.bytes.size();
        }
    }

    const Locator_t physical_;
    const Locator_t wan_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> messages_;
    std::size_t queued_bytes_ = 0;  // what is queued, and what the thread writes
    std::atomic<SenderResource*> sender_{nullptr};
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is set up
};

/// One of Fast DDS's TCP sender resources, whose sends go to its
/// connection's queue. Fast DDS opens one for every locator it sends to
/// (some ten per remote participant) and keeps them all until the
/// participant goes; those of one remote endpoint share its queue, and all
/// but the newest pass every message on at the cost of one atomic load.
class QueuedSender final : public SenderResource
{
public:
    QueuedSender(std::unique_ptr<SenderResource> low_level, std::shared_ptr<ConnectionQueue> queue)
        : SenderResource(low_level->kind()), low_level_(std::move(low_level)), queue_(std::move(queue))
    {
        queue_->write_through(low_level_.get());
        clean_up = [] {};
        send_lambda_ = [this](const octet* data, uint32_t size, LocatorsIterator* begin, LocatorsIterator* end,
                              const std::chrono::steady_clock::time_point&) {
            return queue_->push(low_level_.get(), data, size, begin, end);
        };
    }

    // The participant drops its sender resources only as it goes: the
    // queue's thread ends before any of them does.
    ~QueuedSender() override { queue_->stop(); }

private:
    std::unique_ptr<SenderResource> low_level_;
    std::shared_ptr<ConnectionQueue> queue_;
};

/// A TCP transport whose sender resources write through queues.
class QueuedTcpTransport final : public ChainingTransport
{
public:
    explicit QueuedTcpTransport(const ChainingTransportDescriptor& descriptor) : ChainingTransport(descriptor) {}

    TransportDescriptorInterface* get_configuration() override { return low_level_transport_->get_configuration(); }

    bool OpenOutputChannel(SendResourceList& sender_resource_list, const Locator_t& locator) override
    {
        // Fast DDS's TCP transport finds none of its own sender resources in
        // the list (they are wrapped), so it opens one more on the same
        // connection each time, which takes the connection Fast DDS now has
        // for the locator.
        const std::size_t before = sender_resource_list.size();
        if (!low_level_transport_->OpenOutputChannel(sender_resource_list, locator))
        {
            return false;
        }
        std::shared_ptr<ConnectionQueue> queue;
        {
            std::lock_guard<std::mutex> lock(queues_mutex_);
            auto& entry = queues_[IPLocator::toPhysicalLocator(locator)];
            if (!entry)
            {
                entry = std::make_shared<ConnectionQueue>(locator);
            }
            queue = entry;
        }
        for (std::size_t i = before; i < sender_resource_list.size(); ++i)
        {
            std::unique_ptr<SenderResource> low_level = std::move(sender_resource_list[i]);
            sender_resource_list[i] = std::make_unique<QueuedSender>(std::move(low_level), queue);
        }
        return true;
    }

    // Not reached: every sender resource of this transport is a QueuedSender.
    bool send(SenderResource* low_sender_resource, const octet* buffer, uint32_t size, LocatorsIterator* begin,
              LocatorsIterator* end, const std::chrono::steady_clock::time_point& timeout) override
    {
        return low_sender_resource->send(buffer, size, begin, end, timeout);
    }

    void receive(TransportReceiverInterface* next, const octet* buffer, uint32_t size, const Locator_t& local,
                 const Locator_t& remote) override
    {
        next->OnDataReceived(buffer, size, local, remote);
    }

private:
    std::mutex queues_mutex_;
    std::map<Locator_t, std::shared_ptr<ConnectionQueue>> queues_;
};

/// What QueuedTcpTransport is made from: the TCP descriptor it wraps.
struct ChainedTcpDescriptor final : ChainingTransportDescriptor
{
    explicit ChainedTcpDescriptor(std::shared_ptr<TransportDescriptorInterface> tcp)
        : ChainingTransportDescriptor(std::move(tcp))
    {
    }

    TransportInterface* create_transport() const override { return new QueuedTcpTransport(*this); }
};

/// A TCP descriptor whose transport queues its sends. Still a TCP
/// descriptor of its kind to Fast DDS, which reads the listening port and
/// the WAN address from it when it makes the participant's locators.
template <typename Tcp>
struct QueuedTcpDescriptor final : Tcp
{
    explicit QueuedTcpDescriptor(const Tcp& settings) : Tcp(settings) {}

    TransportInterface* create_transport() const override
    {
        return ChainedTcpDescriptor(std::make_shared<Tcp>(*this)).create_transport();
    }
};

template <typename Tcp>
bool queue_if(std::shared_ptr<TransportDescriptorInterface>& descriptor)
{
    auto tcp = std::dynamic_pointer_cast<Tcp>(descriptor);
    if (!tcp || std::dynamic_pointer_cast<QueuedTcpDescriptor<Tcp>>(descriptor))
    {
        return false;
    }
    auto queued = std::make_shared<QueuedTcpDescriptor<Tcp>>(*tcp);
    queued->sendBufferSize = std::max(queued->sendBufferSize, tcp_socket_buffer_bytes);
    queued->receiveBufferSize = std::max(queued->receiveBufferSize, tcp_socket_buffer_bytes);
    descriptor = queued;
    return true;
}

}  // namespace

void queue_tcp_sends(eprosima::fastdds::dds::DomainParticipantQos& qos)
{
    for (auto& descriptor : qos.transport().user_transports)
    {
        queue_if<TCPv4TransportDescriptor>(descriptor) || queue_if<TCPv6TransportDescriptor>(descriptor);
    }
}

}  // namespace moxel::detail
