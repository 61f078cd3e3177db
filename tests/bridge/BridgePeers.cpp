#include "BridgePeers.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace moxel_test {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

json event_of(const std::string& line)
{
    if (line.rfind("{", 0) == 0)
    {
        json parsed = json::parse(line, nullptr, false);
        if (!parsed.is_discarded())
        {
            return parsed;
        }
    }
    return {{"event", "output"}, {"line", line}};
}

std::vector<std::string> node_argv(const char* script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/usr/bin/node", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> client_argv(const std::vector<std::string>& args)
{
    return node_argv(MOXEL_BRIDGE_CLIENT, args);
}

}  // namespace

RunningBridge start_bridge(uint32_t domain, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{moxel::harness::program_path("moxel"), "bridge", "--port", "0", "--domain",
                                  std::to_string(domain)};
    argv.insert(argv.end(), args.begin(), args.end());
    RunningBridge bridge;
    bridge.process = std::make_unique<moxel::harness::ChildProcess>(argv, true);
    const std::string said = "moxel bridge: serving on ws://";
    while (auto line = bridge.process->read_line(std::chrono::seconds(20)))
    {
        if (const auto at = line->find(said); at != std::string::npos)
        {
            const std::string where = line->substr(at + said.size(), line->find(' ', at + said.size()) - at - said.size());
            const auto colon = where.rfind(':');
            bridge.host = where.substr(0, colon);
            bridge.port = static_cast<uint16_t>(std::stoul(where.substr(colon + 1)));
            return bridge;
        }
    }
    throw std::runtime_error("moxel bridge did not say where it serves within 20 s");
}

uint64_t process_status(int pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind(field + ":", 0) == 0)
        {
            return std::stoull(line.substr(field.size() + 1));
        }
    }
    throw std::runtime_error("/proc/" + std::to_string(pid) + "/status has no " + field);
}

void reset_peak_rss(int pid)
{
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5\n";
    if (!clear.flush())
    {
        throw std::runtime_error("cannot reset the peak RSS of process " + std::to_string(pid));
    }
}

BridgeClient::BridgeClient(const std::string& url, const std::string& origin, const std::string& host)
{
    char pattern[] = "/tmp/moxel-bridge-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
    {
        throw std::runtime_error("cannot make a folder for the client's FIFO in /tmp");
    }
    folder_ = pattern;
    fifo_ = folder_ + "/commands";
    if (::mkfifo(fifo_.c_str(), 0600) != 0)
    {
        throw std::runtime_error("cannot make the FIFO " + fifo_);
    }
    // Read-write, so that the open does not wait for the reader, and a
    // reader that ended leaves writes without SIGPIPE.
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::string> args{url, fifo_};
    if (!origin.empty())
    {
        args.insert(args.end(), {"--origin", origin});
    }
    if (!host.empty())
    {
        args.insert(args.end(), {"--host", host});
    }
    process_ = std::make_unique<moxel::harness::ChildProcess>(client_argv(args), true);
}

BridgeClient::~BridgeClient()
{
    process_.reset();
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
    ::unlink(fifo_.c_str());
    ::rmdir(folder_.c_str());
}

void BridgeClient::send(const json& command)
{
    const std::string line = command.dump() + "\n";
    std::size_t written = 0;
    while (written < line.size())
    {
        const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
        if (n <= 0)
        {
            throw std::runtime_error("cannot write a command to the client's FIFO");
        }
        written += static_cast<std::size_t>(n);
    }
}

std::optional<json> BridgeClient::wait_for(const std::function<bool(const json&)>& match,
                                           std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (true)
    {
        for (; next_ < events_.size(); ++next_)
        {
            if (match(events_[next_]))
            {
                return events_[next_++];
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
        {
            return std::nullopt;
        }
        const auto line = process_->read_line(left);
        if (!line)
        {
            return std::nullopt;
        }
        events_.push_back(event_of(*line));
    }
}

std::optional<json> BridgeClient::wait_for_event(const std::string& name, std::chrono::milliseconds timeout)
{
    return wait_for([&name](const json& event) { return event.value("event", "") == name; }, timeout);
}

json run_bridge_client(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    moxel::harness::ChildProcess client(client_argv(args), true);
    json last;
    std::string output;
    while (auto line = client.read_line(timeout))
    {
        const json event = event_of(*line);
        if (event["event"] == "output")
        {
            output += *line + "\n";
        }
        else
        {
            last = event;
        }
    }
    if (last.is_null())
    {
        throw std::runtime_error("bridge_client.mjs printed no event: " + output +
                                 "; scripts/install-deps.sh tests installs Node.js and its packages");
    }
    return last;
}

BridgeAttack::BridgeAttack(const std::string& url, const std::vector<std::string>& args)
{
    std::vector<std::string> all{url};
    all.insert(all.end(), args.begin(), args.end());
    process_ = std::make_unique<moxel::harness::ChildProcess>(node_argv(MOXEL_BRIDGE_ATTACK, all), true);
}

bool BridgeAttack::wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    const auto seen = [&] {
        return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const json& event) {
            return event.value("event", "") == name;
        }));
    };
    while (seen() < count)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto line = left.count() > 0 ? process_->read_line(left) : std::nullopt;
        if (!line)
        {
            return false;
        }
        events_.push_back(event_of(*line));
    }
    return true;
}

}  // namespace moxel_test
