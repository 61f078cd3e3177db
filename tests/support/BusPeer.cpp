#include "BusPeer.h"

#include "NamespaceHost.h"

#include "moxel/Text.h"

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

ToolRun run_moxel(const std::vector<std::string>& args, const std::vector<std::string>& extra_env)
{
    std::vector<std::string> argv{program_path("moxel")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, 20s, extra_env);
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

int run_send(uint32_t domain, const std::vector<std::string>& args)
{
    std::vector<std::string> send_args{"send"};
    send_args.insert(send_args.end(), args.begin(), args.end());
    send_args.insert(send_args.end(), {"--domain", std::to_string(domain)});
    const ToolRun run = run_moxel(send_args);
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
