// The bus's messages to the clients of one server thread. What came since
// the thread's last look goes out together: the clients that subscribed
// alike share one buffer of whole frames (WebSocketFrames.h), built once
// and sent to each of them as the same websocketpp message, and each
// client's messages leave in one write.
#include "BridgeServerImpl.h"

#include "WebSocketFrames.h"

#include <algorithm>

namespace moxel::bridge {
namespace {

using MessageManager = BridgeConfig::con_msg_manager_type;

// A buffer of frames holds messages up to this many bytes (one larger
// message has a buffer of its own), and this many at most.
constexpr std::size_t buffer_bytes = 64 * 1024;
constexpr std::size_t buffer_messages = 256;
constexpr uint64_t no_subscription = UINT64_MAX;

}  // namespace

void ServerThread::drain()
{
    std::vector<std::shared_ptr<const BusFrame>> frames;
    {
        std::lock_guard<std::mutex> lock(inbox_mutex);
        frames.swap(inbox);
        drain_posted = false;
    }
    if (stopping)
    {
        return;
    }
    for (std::size_t first = 0; first < frames.size();)
    {
        std::size_t end = first + 1;
        std::size_t bytes = frames[first]->wire.size();
        while (end < frames.size() && end - first < buffer_messages &&
               bytes + frames[end]->wire.size() <= buffer_bytes)
        {
            bytes += frames[end++]->wire.size();
        }
        deliver(frames, first, end);
        first = end;
    }
}

// Messages [first, end) of `frames` to every client subscribed to their
// channels: the clients with the same subscriptions among those channels
// form a group, and each group gets one buffer.
void ServerThread::deliver(const std::vector<std::shared_ptr<const BusFrame>>& frames, std::size_t first,
                           std::size_t end)
{
    std::vector<uint32_t> channels;       // the channels of these messages, each once
    std::vector<std::size_t> channel_of;  // for each message: its place in `channels`, or none
    for (std::size_t index = first; index < end; ++index)
    {
        const auto served = active.find(frames[index]->topic);
        if (served == active.end())
        {
            channel_of.push_back(SIZE_MAX);
            continue;
        }
        const auto known = std::find(channels.begin(), channels.end(), served->second);
        channel_of.push_back(std::size_t(known - channels.begin()));
        if (known == channels.end())
        {
            channels.push_back(served->second);
        }
    }
    if (channels.empty())
    {
        return;
    }

    struct Group
    {
        std::vector<uint64_t> ids;  // for each channel: the members' subscription id, or none
        std::vector<Client*> members;
    };
    std::vector<Group> groups;
    std::vector<uint64_t> ids(channels.size());
    for (auto& [handle, client] : clients)
    {
        if (client.closing)
        {
            continue;
        }
        bool subscribed = false;
        for (std::size_t channel = 0; channel < channels.size(); ++channel)
        {
            const auto subscription = client.by_channel.find(channels[channel]);
            ids[channel] = subscription == client.by_channel.end() ? no_subscription : subscription->second;
            subscribed = subscribed || subscription != client.by_channel.end();
        }
        if (!subscribed)
        {
            continue;
        }
        const auto group =
            std::find_if(groups.begin(), groups.end(), [&ids](const Group& candidate) { return candidate.ids == ids; });
        (group != groups.end() ? *group : groups.emplace_back(Group{ids, {}})).members.push_back(&client);
    }

    for (const Group& group : groups)
    {
        std::vector<std::size_t> sizes;  // of each frame in the buffer
        std::size_t total = 0;
        for (std::size_t index = first; index < end; ++index)
        {
            const std::size_t channel = channel_of[index - first];
            if (channel != SIZE_MAX && group.ids[channel] != no_subscription)
            {
                sizes.push_back(message_data_wire_size(frames[index]->wire.size()));
                total += sizes.back();
            }
        }
        if (sizes.empty())
        {
            continue;
        }
        const auto buffer = std::make_shared<BridgeConfig::message_type>(frames_owner, opcode::binary, total);
        std::string& bytes = buffer->get_raw_payload();
        for (std::size_t index = first; index < end; ++index)
        {
            const std::size_t channel = channel_of[index - first];
            if (channel != SIZE_MAX && group.ids[channel] != no_subscription)
            {
                const BusFrame& frame = *frames[index];
                append_message_data_wire(bytes, uint32_t(group.ids[channel]), frame.reception_time_ns,
                                         frame.wire.data(), frame.wire.size());
            }
        }
        buffer->set_prepared(true);
        for (Client* client : group.members)
        {
            send_bus_frames(*client, buffer, sizes);
        }
    }
}

// `buffer` (frames of `sizes` bytes) to one client, within its budget:
// all of it when it fits; otherwise the frames that do, in a buffer of the
// client's own, and the others dropped and counted.
void ServerThread::send_bus_frames(Client& client, const Server::message_ptr& buffer,
                                   const std::vector<std::size_t>& sizes)
{
    const Hold hold = hold_of(client);
    const std::string& bytes = buffer->get_payload();
    std::vector<bool> taken;
    if (!budget.within_bus_share(hold, bytes.size()))
    {
        taken = budget.takes_bus_messages(hold, sizes);
    }
    const auto kept = std::size_t(std::count(taken.begin(), taken.end(), true));
    if (taken.empty() || kept == sizes.size())
    {
        client.connection->send(MessageManager::shared_with(client.hold, buffer));
    }
    else
    {
        const std::size_t left_out = sizes.size() - kept;
        client.dropped += left_out;
        client.dropped_unreported += left_out;
        shared.dropped += left_out;
        if (kept > 0)
        {
            std::size_t size = 0;
            for (std::size_t index = 0; index < sizes.size(); ++index)
            {
                size += taken[index] ? sizes[index] : 0;
            }
            const auto own = std::make_shared<BridgeConfig::message_type>(frames_owner, opcode::binary, size);
            std::size_t offset = 0;
            for (std::size_t index = 0; index < sizes.size(); ++index)
            {
                if (taken[index])
                {
                    own->get_raw_payload().append(bytes, offset, sizes[index]);
                }
                offset += sizes[index];
            }
            own->set_prepared(true);
            client.connection->send(MessageManager::shared_with(client.hold, own));
        }
    }
    refresh_room(client);
}

}  // namespace moxel::bridge
