#pragma once

#include "Message.h"

#include "moxel/BusSurvey.h"

#include <cstdint>
#include <string>
#include <vector>

namespace moxel::tool {

/// Which of the subscriptions on a topic take a message, judged by the
/// content filters their members announced in discovery. DDS acknowledges
/// a message that a reader's filter then drops, so acknowledgment alone
/// does not say that anyone got it.
struct FilterAcceptance
{
    std::size_t subscriptions = 0;  // matched subscriptions seen in discovery (companion readers not counted)
    std::size_t accepting = 0;
    std::size_t undecided = 0;  // filters beyond what the tool can evaluate (full DDS-SQL)
    /// The announced filters that refuse the message, as "dest = 'X'" or
    /// "dest = %0 with %0 = 'X'".
    std::vector<std::string> refusing_filters;

    bool none_accepts() const { return subscriptions > 0 && accepting == 0 && undecided == 0; }
};

/// Judges `message` on its topic.
FilterAcceptance judge_acceptance(const moxel::BusSnapshot& snapshot, const base::Message& message);

/// "its filter dest = 'Vesk_Service' does not accept dest 'vesk_service'"-style
/// sentence for a message that no subscription takes.
std::string refusal_sentence(const FilterAcceptance& acceptance, const base::Message& message);

}  // namespace moxel::tool
