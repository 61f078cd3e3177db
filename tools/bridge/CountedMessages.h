#pragma once

// websocketpp's configuration for the bridge: standalone Asio, with every
// message buffer of a connection counted, so that the server knows what a
// client makes it hold (ClientBudget): the frames queued for it, pongs
// included, and the frame it is sending, from the moment its header says
// how long it is.

#include "ClientBudget.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include <memory>
#include <string>

namespace moxel::bridge {

/// What the message buffers of one connection hold; kept by its message
/// manager. Only the server's thread that serves the connection touches it.
struct ConnectionHold
{
    std::size_t messages = 0;
    /// Set by the server around its own sends, so that the buffers made
    /// meanwhile are not taken for a frame being received.
    bool sending = false;
    /// The payload of the data message being received, while it lives.
    std::weak_ptr<std::string> receiving;
};

/// websocketpp's per-connection message manager (the shape of
/// message_buffer::alloc::con_msg_manager), counting the buffers it makes.
template <typename Message>
class CountingMessageManager : public std::enable_shared_from_this<CountingMessageManager<Message>>
{
public:
    using type = CountingMessageManager<Message>;
    using ptr = std::shared_ptr<type>;
    using weak_ptr = std::weak_ptr<type>;
    using message_ptr = typename Message::ptr;

    message_ptr get_message() { return counted(new Message(this->shared_from_this())); }

    /// websocketpp asks for a sized buffer when it starts receiving a frame
    /// (its header gave the size) and when the server sends one.
    message_ptr get_message(websocketpp::frame::opcode::value op, std::size_t size)
    {
        message_ptr message = counted(new Message(this->shared_from_this(), op, size));
        if (!hold_->sending && !websocketpp::frame::opcode::is_control(op))
        {
            hold_->receiving = std::shared_ptr<std::string>(message, &message->get_raw_payload());
        }
        return message;
    }

    bool recycle(Message*) { return false; }

    /// `message`, made by another manager and sent to many connections, as
    /// one of `hold`'s buffers for as long as its connection keeps it:
    /// each connection that holds a shared frame counts it in full.
    static message_ptr shared_with(const std::shared_ptr<ConnectionHold>& hold, const message_ptr& message)
    {
        ++hold->messages;
        return message_ptr(message.get(), SharedRelease{hold, message});
    }

    /// The hold of the connection that made `message`.
    static std::shared_ptr<ConnectionHold> hold_of(const message_ptr& message)
    {
        const Release* release = std::get_deleter<Release>(message);
        return release != nullptr ? release->hold : nullptr;
    }

private:
    // A deleter lives as long as its control block, and the block outlives
    // the message while a weak_ptr to it does: the hold's `receiving` is
    // one. So each deleter lets go of its hold once it has run, or the hold
    // and the block would keep each other.
    struct Release
    {
        std::shared_ptr<ConnectionHold> hold;
        void operator()(Message* message)
        {
            --hold->messages;
            hold.reset();
            delete message;
        }
    };

    struct SharedRelease
    {
        std::shared_ptr<ConnectionHold> hold;
        message_ptr message;
        void operator()(Message*)
        {
            --hold->messages;
            hold.reset();
            message.reset();
        }
    };

    message_ptr counted(Message* message)
    {
        ++hold_->messages;
        return message_ptr(message, Release{hold_});
    }

    std::shared_ptr<ConnectionHold> hold_ = std::make_shared<ConnectionHold>();
};

struct BridgeConfig : websocketpp::config::asio
{
    using type = BridgeConfig;
    using message_type = websocketpp::message_buffer::message<CountingMessageManager>;
    using con_msg_manager_type = CountingMessageManager<message_type>;
    using endpoint_msg_manager_type = websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;
};

/// What the bridge holds for a connection now, `hold` being its manager's.
template <typename ConnectionPtr>
Hold hold_now(const ConnectionPtr& connection, const ConnectionHold& hold)
{
    const std::shared_ptr<std::string> receiving = hold.receiving.lock();
    return {connection->get_buffered_amount(), hold.messages, receiving ? receiving->capacity() : 0};
}

}  // namespace moxel::bridge
