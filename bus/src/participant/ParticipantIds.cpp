#include "participant/ParticipantIds.h"

#include <mutex>

namespace moxel::detail {
namespace {

struct Held
{
    std::mutex mutex;
    std::set<int32_t> ids;
};

Held& held()
{
    // Never destroyed: a participant may still go during exit.
    static auto* instance = new Held();
    return *instance;
}

// The lowest id in neither set; called with the lock held.
int32_t lowest_free(const std::set<int32_t>& ids, const std::set<int32_t>& also_taken)
{
    int32_t id = 0;
    while (ids.count(id) != 0 || also_taken.count(id) != 0)
    {
        ++id;
    }
    return id;
}

}  // namespace

ParticipantIdLease::ParticipantIdLease(const std::set<int32_t>& also_taken)
{
    auto& h = held();
    std::lock_guard<std::mutex> lock(h.mutex);
    id_ = lowest_free(h.ids, also_taken);
    h.ids.insert(id_);
}

ParticipantIdLease::~ParticipantIdLease()
{
    auto& h = held();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.ids.erase(id_);
}

}  // namespace moxel::detail
