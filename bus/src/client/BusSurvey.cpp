#include "moxel/BusSurvey.h"

#include <stdexcept>

#include "common/LogSink.h"
#include "discovery/Discovery.h"
#include "participant/Participant.h"

namespace moxel {

struct BusSurvey::Impl
{
    Impl(uint32_t domain_id, const std::string& participant_name, Moxel::LogFunction log_function)
        : log(std::move(log_function))
        , discovery(log)
        , participant(domain_id, participant_name, log, &discovery)
    {
        discovery.set_local_prefix(participant->guid().guidPrefix);
    }

    detail::LogSink log;
    detail::Discovery discovery;
    detail::Participant participant;
};

BusSurvey::BusSurvey(uint32_t domain_id, std::string participant_name, Moxel::LogFunction log)
{
    if (domain_id > Moxel::max_domain_id)
    {
        throw std::invalid_argument("domain " + std::to_string(domain_id) +
                                    " is beyond the DDS domains a participant can join (0 to " +
                                    std::to_string(Moxel::max_domain_id) + ")");
    }
    impl_ = std::make_unique<Impl>(domain_id, participant_name, std::move(log));
}

BusSurvey::~BusSurvey() = default;

BusSnapshot BusSurvey::snapshot() const
{
    return impl_->discovery.snapshot();
}

}  // namespace moxel
