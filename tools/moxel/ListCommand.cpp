#include "BusSurvey.h"
#include "Commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace moxel_tool {

namespace {

std::string name_of(const BusSurvey::Member& member)
{
    return member.name.empty() ? "(no name)" : member.name;
}

std::string format(const BusSurvey::Snapshot& snapshot, uint32_t domain)
{
    std::ostringstream out;
    // Names padded to one width, so that the GUID prefixes line up.
    std::size_t width = 0;
    for (const auto& member : snapshot.members)
    {
        width = std::max(width, name_of(member).size());
    }
    auto describe = [&](const BusSurvey::Member& member) {
        const std::string name = name_of(member);
        return name + std::string(width > name.size() ? width - name.size() : 0, ' ') + "  " + member.guid_prefix;
    };
    out << "participants on domain " << domain << ": " << snapshot.members.size() << "\n";
    for (const auto& member : snapshot.members)
    {
        out << "  " << describe(member) << "\n";
    }
    for (const auto& [name, topic] : snapshot.topics)
    {
        out << "topic \"" << name << "\" [" << topic.type_name << "]\n";
        for (const auto& endpoint : topic.endpoints)
        {
            out << (endpoint.is_writer ? "  writer  " : "  reader  ") << describe(endpoint.owner) << "\n";
        }
    }
    return out.str();
}

}  // namespace

int run_list(const CommonOptions& common, const ListOptions& options, StopSignal& stop)
{
    BusSurvey survey(common.domain, participant_name(common, "moxel-list"), client_log(common));
    // Discovery has no end: what is known after the given time is the answer.
    stop.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::llround(options.seconds * 1000)));
    // One write, so that no log line of another thread lands inside the list.
    const std::string text = format(survey.snapshot(), common.domain);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return exit_ok;
}

}  // namespace moxel_tool
