#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fastdds/dds/domain/DomainParticipant.hpp>

namespace moxel::detail {

/// Announces the participant again as soon as a new member is discovered.
///
/// Fast DDS 2.9.1 does not answer a new participant's announcement: the new
/// one learns of this participant only at its next periodic announcement, up
/// to a whole period later. A change of the participant's user data makes
/// Fast DDS announce at once, so that is what a request does, off Fast DDS's
/// discovery thread. Participants whose settings carry user data of their own
/// (an XML profile) are left as they are.
class PromptAnnouncement
{
public:
    explicit PromptAnnouncement(eprosima::fastdds::dds::DomainParticipant* participant);
    ~PromptAnnouncement();

    PromptAnnouncement(const PromptAnnouncement&) = delete;
    PromptAnnouncement& operator=(const PromptAnnouncement&) = delete;

    /// Asks for one announcement soon; never blocks.
    void request();

private:
    void announce_until_stopped();

    eprosima::fastdds::dds::DomainParticipant* participant_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace moxel::detail
