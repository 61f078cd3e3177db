#include "BusPeer.h"

#include "NamespaceHost.h"

#include "moxel/Text.h"

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace moxel_test {

std::unique_ptr<ChildProcess> start_echo(uint32_t domain, const std::string& topic,
                                         const std::vector<std::string>& extra_args)
{
    std::vector<std::string> argv{program_path("moxel"), "echo", topic, "--format", "json",
                                  "--domain", std::to_string(domain), "--verbose"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // --verbose puts the client's log on stderr, merged here, so the
    // subscription's creation can be awaited.
    auto child = std::make_unique<ChildProcess>(argv, true);
    if (!child->wait_for_line_containing("moxel: subscription to \"" + topic + "\" created", 10s))
    {
        std::string output;
        for (const auto& line : child->lines())
        {
            output += "\n  " + line;
        }
        throw std::runtime_error("moxel echo on \"" + topic + "\" did not subscribe within 10 s; it printed:" + output);
    }
    return child;
}

std::optional<std::string> next_json_line(ChildProcess& echo, std::chrono::milliseconds timeout)
{
    auto line = echo.read_line(timeout);
    while (line && line->rfind("{", 0) != 0)
    {
        line = echo.read_line(timeout);
    }
    return line;
}

std::string guid_prefix_of(ChildProcess& member)
{
    const std::string mark = "(guid prefix ";
    if (!member.has_printed(mark, discovery_bound))
    {
        throw std::runtime_error("process " + std::to_string(member.pid()) + " did not say its guid prefix");
    }
    for (const auto& line : member.lines())
    {
        const auto at = line.find(mark);
        if (at != std::string::npos)
        {
            const auto start = at + mark.size();
            return line.substr(start, line.find(')', start) - start);
        }
    }
    return "";
}

std::optional<std::string> json_line_once_matched(ChildProcess& echo, std::size_t echo_from, ChildProcess& writer,
                                                  std::chrono::milliseconds after_match)
{
    // Prefixes are new with every participant: no line of an earlier member matches.
    if (!writer.has_printed("\" matched reader " + guid_prefix_of(echo) + "|", discovery_bound))
    {
        return std::nullopt;
    }
    const std::string match = "\" matched writer " + guid_prefix_of(writer) + "|";
    auto is_message = [](const std::string& line) { return line.rfind("{", 0) == 0; };
    // The lines read so far first: the match can be logged before the
    // subscription's creation, which start_echo waited for.
    bool matched = false;
    for (std::size_t i = echo_from; i < echo.lines().size(); ++i)
    {
        const std::string& line = echo.lines()[i];
        if (is_message(line))
        {
            return line;
        }
        matched = matched || line.find(match) != std::string::npos;
    }
    const auto deadline = std::chrono::steady_clock::now() + discovery_bound;
    while (!matched)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = echo.read_line(std::max(left, std::chrono::milliseconds::zero()));
        if (!line || is_message(*line))
        {
            return line;
        }
        matched = line->find(match) != std::string::npos;
    }
    return next_json_line(echo, after_match);
}

bool ToolRun::printed(const std::string& text) const
{
    for (const auto& line : lines)
    {
        if (line.find(text) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

ToolRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                    const std::vector<std::string>& extra_env)
{
    auto finished = moxel::harness::run_to_end(argv, extra_env, timeout);
    return {finished.exit_code, std::move(finished.lines)};
}

ToolRun run_moxel(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                  std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv{program_path("moxel")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, timeout, extra_env);
}

std::unique_ptr<ChildProcess> start_vesk_service()
{
    auto service = std::make_unique<ChildProcess>(std::vector<std::string>{program_path("vesk_service")});
    if (!service->wait_for_line_containing("moxel: subscription to \"Telemetry\" created", 10s))
    {
        throw std::runtime_error("vesk_service did not finish its start-up within 10 s");
    }
    return service;
}

std::vector<std::string> with_send_bounds(std::vector<std::string> args)
{
    const std::string bound = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(discovery_bound).count());
    auto has = [&](const char* option) { return std::find(args.begin(), args.end(), option) != args.end(); };
    if (!has("--duration") && !has("--wait-match"))
    {
        args.insert(args.end(), {"--duration", bound});
    }
    if (!has("--wait-ack"))
    {
        args.insert(args.end(), {"--wait-ack", bound});
    }
    return args;
}

int run_send(uint32_t domain, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program_path("moxel"), "send"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--domain", std::to_string(domain)});
    const ToolRun run = run_program(with_send_bounds(argv), bounded_send_run);
    for (const auto& line : run.lines)
    {
        std::cerr << line << "\n";
    }
    return run.exit_code;
}

std::string echo_json(const std::string& topic, const std::string& source, const std::string& dest,
                      const std::string& type, const std::string& aux1, const std::string& aux2,
                      const std::vector<uint8_t>& data)
{
    const std::string hex = moxel::text::to_hex(data);
    return "{\"topic\":\"" + topic + "\",\"source\":\"" + source + "\",\"dest\":\"" + dest + "\",\"type\":\"" + type +
           "\",\"aux1\":\"" + aux1 + "\",\"aux2\":\"" + aux2 + "\",\"data\":\"" + hex + "\"}";
}

Background::Background(std::function<void()> work)
    : thread_([this, work = std::move(work)] {
        try
        {
            work();
        }
        catch (const std::exception& error)
        {
            error_ = error.what();
        }
    })
{
}

Background::~Background()
{
    finish();
}

std::string Background::finish()
{
    if (thread_.joinable())
    {
        thread_.join();
    }
    return error_;
}

std::function<void(std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&)>
Inbox::callback()
{
    return [this](std::string source, std::string dest, std::string type, std::string aux1, std::string aux2,
                  std::vector<uint8_t>& data) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back({std::move(source), std::move(dest), std::move(type), std::move(aux1),
                                 std::move(aux2), data});
        }
        changed_.notify_all();
    };
}

bool Inbox::wait_for(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

std::vector<Inbox::Message> Inbox::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

}  // namespace moxel_test
