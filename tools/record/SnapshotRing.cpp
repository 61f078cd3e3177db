#include "SnapshotRing.h"

namespace moxel::record {

void SnapshotRing::keep(Message& message, const std::function<void(std::vector<uint8_t>&)>& spent)
{
    const uint64_t newest = message.log_time;
    bytes_ += cost(message);
    messages_.push_back(std::move(message));
    // Log times may step back a little between topics: the window is
    // measured from the newest message, never from one before it.
    const uint64_t oldest_kept = newest > window_ns_ ? newest - window_ns_ : 0;
    while (!messages_.empty() && (bytes_ > max_bytes_ || messages_.front().log_time < oldest_kept))
    {
        bytes_ -= cost(messages_.front());
        spent(messages_.front().data);
        messages_.pop_front();
    }
}

void SnapshotRing::for_each_since(uint64_t since_ns, const std::function<void(const Message&)>& visit) const
{
    for (const Message& message : messages_)
    {
        if (message.log_time >= since_ns)
        {
            visit(message);
        }
    }
}

}  // namespace moxel::record
