#include "PromptAnnouncement.h"

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace moxel::detail {

using eprosima::fastdds::dds::DomainParticipantQos;

PromptAnnouncement::PromptAnnouncement(eprosima::fastdds::dds::DomainParticipant* participant)
    : participant_(participant)
{
    DomainParticipantQos qos;
    participant_->get_qos(qos);
    if (qos.user_data().empty())
    {
        thread_ = std::thread([this] { announce_until_stopped(); });
    }
}

PromptAnnouncement::~PromptAnnouncement()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
    {
        thread_.join();
    }
}

void PromptAnnouncement::request()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
    }
    wake_.notify_one();
}

void PromptAnnouncement::announce_until_stopped()
{
    // One byte that alternates: its value means nothing, its change is the point.
    uint8_t generation = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;)
    {
        wake_.wait(lock, [this] { return requested_ || stopping_; });
        if (stopping_)
        {
            return;
        }
        requested_ = false;
        lock.unlock();
        DomainParticipantQos qos;
        participant_->get_qos(qos);
        generation ^= 1;
        qos.user_data().data_vec({generation});
        participant_->set_qos(qos);
        lock.lock();
    }
}

}  // namespace moxel::detail
