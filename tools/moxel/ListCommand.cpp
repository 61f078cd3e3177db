#include "Command.h"
#include "ExitCode.h"

#include "moxel/BusSurvey.h"

#include <algorithm>
#include <sstream>

namespace moxel_tool {
namespace {

struct ListOptions
{
    double seconds = 2;
};

std::string name_of(const moxel::BusMember& member)
{
    return member.name.empty() ? "(no name)" : member.name;
}

std::string qos_of(const moxel::BusEndpoint& endpoint)
{
    return endpoint.reliability + ", " + endpoint.durability + ", " +
           (endpoint.history.empty() ? std::string("history not announced") : endpoint.history) +
           (endpoint.companion ? " (companion reader)" : "");
}

// Whether another reader of the same member matches `writer`: a subscription's
// companion serves the writers its own reader cannot match.
bool served_elsewhere(const moxel::BusTopic& topic, std::size_t writer, std::size_t reader)
{
    for (std::size_t other = 0; other < topic.endpoints.size(); ++other)
    {
        const auto& candidate = topic.endpoints[other];
        if (other == reader || candidate.is_writer ||
            candidate.owner.guid_prefix != topic.endpoints[reader].owner.guid_prefix)
        {
            continue;
        }
        const bool blocked = std::any_of(topic.mismatches.begin(), topic.mismatches.end(), [&](const auto& mismatch) {
            return mismatch.writer == writer && mismatch.reader == other;
        });
        if (!blocked)
        {
            return true;
        }
    }
    return false;
}

std::string format(const moxel::BusSnapshot& snapshot, uint32_t domain, bool verbose)
{
    std::ostringstream out;
    // Names padded to one width, so that the GUID prefixes line up.
    std::size_t width = 0;
    for (const auto& member : snapshot.members)
    {
        width = std::max(width, name_of(member).size());
    }
    auto describe = [&](const moxel::BusMember& member) {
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
            // A companion is part of its subscription, not one of its own.
            if (endpoint.companion && !verbose)
            {
                continue;
            }
            out << (endpoint.is_writer ? "  writer  " : "  reader  ") << describe(endpoint.owner);
            if (verbose)
            {
                out << "  " << qos_of(endpoint);
            }
            out << "\n";
        }
        if (!verbose)
        {
            continue;
        }
        for (const auto& mismatch : topic.mismatches)
        {
            if (served_elsewhere(topic, mismatch.writer, mismatch.reader))
            {
                continue;
            }
            std::string blockers;
            for (const auto& blocker : mismatch.blockers)
            {
                blockers += (blockers.empty() ? "" : ", ") + blocker;
            }
            out << "  cannot match: writer of " << describe(topic.endpoints[mismatch.writer].owner) << " and reader of "
                << describe(topic.endpoints[mismatch.reader].owner) << ": " << blockers << "\n";
        }
    }
    return out.str();
}

int run_list(const CommonOptions& common, const ListOptions& options, StopSignal& stop)
{
    moxel::BusSurvey survey(common.domain, participant_name(common, "moxel-list"), client_log(common));
    // Discovery has no end: what is known after the given time is the answer.
    stop.wait_until(std::chrono::steady_clock::now() + seconds_to_ms(options.seconds));
    // One write, so that no log line of another thread lands inside the list.
    std::string text = format(survey.snapshot(), common.domain, common.verbose);
    if (!text.empty() && text.back() == '\n')
    {
        text.pop_back();
    }
    write_stdout_line(text);
    return exit_ok;
}

}  // namespace

Command add_list_command(CLI::App& parent, CommonOptions& common)
{
    auto options = std::make_shared<ListOptions>();
    CLI::App* command =
        parent.add_subcommand("list", "list the participants on the domain and the writers and readers of each topic"
                                      " (with --verbose: their QoS, and every writer and reader that cannot match)");
    command->add_option("--seconds", options->seconds, "how long to listen to discovery first")
        ->check(seconds_check(false))
        ->capture_default_str();
    add_common_options(command, common);
    return {command, [&common, options](StopSignal& stop) { return run_list(common, *options, stop); }};
}

}  // namespace moxel_tool
