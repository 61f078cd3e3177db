// What a client asks for, in its text frames (subscriptions, client
// channels, the graph) and its binary ones (messages for the bus).
#include "BridgeServerImpl.h"

#include <algorithm>

namespace moxel::bridge {

void ServerThread::message(const Handle& handle, const Server::message_ptr& frame)
{
    const auto found = clients.find(handle);
    if (found == clients.end() || found->second.closing)
    {
        return;
    }
    Client& client = found->second;
    const std::string& payload = frame->get_payload();
    if (frame->get_opcode() != opcode::text)
    {
        binary(client, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    }
    else if (payload.size() > ClientBudget::max_text_frame)
    {
        close_client(client, close_code::message_too_big,
                     "a text frame of " + std::to_string(payload.size()) + " bytes is over the limit of " +
                         std::to_string(ClientBudget::max_text_frame) + " bytes");
    }
    else
    {
        text(client, payload);
    }
    if (!client.closing)
    {
        refresh_room(client);
    }
}

void ServerThread::text(Client& client, const std::string& payload)
{
    ClientRequest request;
    if (const std::string fault = parse_client_text(payload, request); !fault.empty())
    {
        reject(client, fault, true);
        return;
    }
    switch (request.op)
    {
    case ClientRequest::Op::subscribe:
        for (const auto& subscription : request.subscriptions)
        {
            if (client.closing)
            {
                return;
            }
            subscribe(client, subscription);
        }
        break;
    case ClientRequest::Op::unsubscribe:
        for (const uint32_t id : request.ids)
        {
            const auto subscription = client.subscriptions.find(id);
            if (client.closing)
            {
                return;
            }
            if (subscription == client.subscriptions.end())
            {
                reject(client, "cannot unsubscribe " + std::to_string(id) + ": no such subscription", true);
                continue;
            }
            client.by_channel.erase(subscription->second);
            client.subscriptions.erase(subscription);
        }
        break;
    case ClientRequest::Op::advertise:
        for (const auto& channel : request.channels)
        {
            if (client.closing)
            {
                return;
            }
            client_advertise(client, channel);
        }
        break;
    case ClientRequest::Op::unadvertise:
        for (const uint32_t id : request.ids)
        {
            if (client.closing)
            {
                return;
            }
            if (client.channels.erase(id) == 0)
            {
                reject(client,
                       "cannot unadvertise client channel " + std::to_string(id) + ": it was never advertised",
                       true);
            }
        }
        break;
    case ClientRequest::Op::subscribe_graph:
        client.graph = true;
        send_reply(client, connection_graph_update(graph, ConnectionGraph{}));
        break;
    case ClientRequest::Op::unsubscribe_graph:
        client.graph = false;
        break;
    }
}

// One subscription per channel: a message of the bus then costs one
// frame per client, however many ids a client asks for.
void ServerThread::subscribe(Client& client, const ClientRequest::Subscription& subscription)
{
    const std::string channel = std::to_string(subscription.channel_id);
    if (!channel_active(subscription.channel_id))
    {
        reject(client, "cannot subscribe to channel " + channel + ": no such channel is advertised", true);
    }
    else if (client.subscriptions.count(subscription.id) > 0)
    {
        reject(client, "subscription id " + std::to_string(subscription.id) + " is in use already", true);
    }
    else if (const auto held = client.by_channel.find(subscription.channel_id); held != client.by_channel.end())
    {
        reject(client,
               "cannot subscribe to channel " + channel + " again: subscription " +
                   std::to_string(held->second) + " has it already",
               true);
    }
    else if (client.subscriptions.size() >= ClientBudget::max_subscriptions)
    {
        close_client(client, close_code::policy_violation,
                     "it asked for more than " + std::to_string(ClientBudget::max_subscriptions) +
                         " subscriptions");
    }
    else
    {
        client.subscriptions[subscription.id] = subscription.channel_id;
        client.by_channel[subscription.channel_id] = subscription.id;
    }
}

void ServerThread::client_advertise(Client& client, const ClientRequest::ClientChannel& channel)
{
    if (channel.topic.size() > ClientBudget::max_topic_length)
    {
        reject(client,
               "cannot advertise client channel " + std::to_string(channel.id) + ": its topic is longer than " +
                   std::to_string(ClientBudget::max_topic_length) + " bytes",
               true);
        return;
    }
    if (client.channels.size() + client.refused_advertisements >= ClientBudget::max_client_channels)
    {
        close_client(client, close_code::policy_violation,
                     "it advertised more than " + std::to_string(ClientBudget::max_client_channels) +
                         " client channels");
        return;
    }
    const std::string name = "client channel " + std::to_string(channel.id) + " on \"" + channel.topic + "\"";
    if (settings.publish_topics.empty())
    {
        ++client.refused_advertisements;
        reject(client,
               "cannot advertise " + name +
                   ": moxel bridge takes no messages from clients (--allow-publish names none)",
               false);
    }
    else if (client.channels.count(channel.id) > 0)
    {
        reject(client, "cannot advertise " + name + ": the id is advertised already", true);
    }
    else if (channel.encoding != message_encoding)
    {
        reject(client, "cannot advertise " + name + ": its encoding \"" + channel.encoding +
                           "\" is not served (only cdr)",
               true);
    }
    else
    {
        const bool allowed = settings.publish_topics.count(channel.topic) > 0;
        client.channels[channel.id] = {channel.topic, allowed};
        if (!allowed)
        {
            reject(client, topic_refused(channel.topic), false);
        }
    }
}

std::string ServerThread::topic_refused(const std::string& topic)
{
    return "publishing on \"" + topic + "\" is not allowed: moxel bridge --allow-publish does not name it";
}

void ServerThread::binary(Client& client, const uint8_t* bytes, std::size_t length)
{
    ClientMessage message;
    if (const std::string fault = parse_client_binary(bytes, length, message); !fault.empty())
    {
        reject(client, fault, true);
        return;
    }
    const auto channel = client.channels.find(message.channel_id);
    if (channel == client.channels.end())
    {
        reject(client,
               "a message for client channel " + std::to_string(message.channel_id) +
                   ", which this client never advertised",
               true);
        return;
    }
    const auto& [topic, allowed] = channel->second;
    if (!allowed)
    {
        reject(client, topic_refused(topic), false);
        return;
    }
    base::Message decoded;
    decoded.topic = topic;
    if (const std::string fault = base::read_wire_message(message.payload, message.length, decoded); !fault.empty())
    {
        reject(client, "the message on \"" + topic + "\" is not one moxel::BusMessage in CDR: " + fault, true);
        return;
    }
    if (!shared.publish(std::move(decoded)))
    {
        send_reply(client, status(Level::warning, "a message on \"" + topic +
                                                      "\" was dropped: the bus takes messages slower than they come"));
    }
}

}  // namespace moxel::bridge
