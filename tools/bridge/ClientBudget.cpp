#include "ClientBudget.h"

#include <algorithm>

namespace moxel::bridge {

ClientBudget::ClientBudget(std::size_t bytes, std::size_t max_frame) : bytes_(bytes), max_frame_(max_frame) {}

std::size_t ClientBudget::held(const Hold& hold)
{
    return hold.queued_bytes + hold.messages * message_cost + hold.receiving_bytes;
}

bool ClientBudget::takes_bus_message(const Hold& hold, std::size_t size) const
{
    const std::size_t share = bytes_ - bytes_ / 8;
    const std::size_t after = held(hold) + size + message_cost;
    const bool holds_nothing = hold.queued_bytes == 0 && hold.messages == 0 && hold.receiving_bytes == 0;
    return after <= share || holds_nothing;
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
