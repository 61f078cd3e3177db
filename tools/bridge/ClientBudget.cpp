#include "ClientBudget.h"

#include <algorithm>

namespace moxel::bridge {

ClientBudget::ClientBudget(std::size_t bytes, std::size_t max_frame) : bytes_(bytes), max_frame_(max_frame) {}

std::size_t ClientBudget::held(const Hold& hold)
{
    return hold.queued_bytes + hold.messages * message_cost + hold.receiving_bytes;
}

bool ClientBudget::within_bus_share(const Hold& hold, std::size_t size) const
{
    return held(hold) + size + message_cost <= bytes_ - bytes_ / 8;
}

bool ClientBudget::takes_bus_message(const Hold& hold, std::size_t size) const
{
    const bool holds_nothing = hold.queued_bytes == 0 && hold.messages == 0 && hold.receiving_bytes == 0;
    return within_bus_share(hold, size) || holds_nothing;
}

std::vector<bool> ClientBudget::takes_bus_messages(const Hold& hold, const std::vector<std::size_t>& sizes) const
{
    std::vector<bool> taken(sizes.size(), false);
    Hold with = hold;
    bool first = true;
    for (std::size_t index = 0; index < sizes.size(); ++index)
    {
        // The buffer is counted once, with the first message taken.
        Hold before = with;
        if (!first)
        {
            --before.messages;
        }
        if (first ? takes_bus_message(with, sizes[index]) : within_bus_share(before, sizes[index]))
        {
            taken[index] = true;
            with.queued_bytes += sizes[index];
            with.messages += first ? 1 : 0;
            first = false;
        }
    }
    return taken;
}

bool ClientBudget::takes_reply(const Hold& hold, std::size_t size) const
{
    return held(hold) + size + message_cost <= bytes_;
}

std::size_t ClientBudget::frame_room(const Hold& hold) const
{
    const std::size_t waiting = hold.queued_bytes + hold.messages * message_cost;
    const std::size_t left = waiting < bytes_ ? bytes_ - waiting : 0;
    return std::min(max_frame_, std::max(left, min_frame_room));
}

}  // namespace moxel::bridge
