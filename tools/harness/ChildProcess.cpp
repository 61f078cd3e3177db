#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace moxel::harness {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string program_path(const char* program)
{
    const char* directory = std::getenv("MOXEL_BIN_DIR");
    if (directory == nullptr || *directory == '\0')
    {
        throw std::runtime_error("environment variable MOXEL_BIN_DIR is not set: run the tests through ctest");
    }
    return std::string(directory) + "/" + program;
}

namespace {

// The environment of this process with `extra` ("NAME=value") set on top.
std::vector<std::string> environment_with(const std::vector<std::string>& extra)
{
    std::vector<std::string> result;
    auto name_of = [](const std::string& assignment) { return assignment.substr(0, assignment.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string assignment = *entry;
        const bool overridden = std::any_of(extra.begin(), extra.end(), [&](const std::string& setting) {
            return name_of(setting) == name_of(assignment);
        });
        if (!overridden)
        {
            result.push_back(assignment);
        }
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
    {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Owns posix_spawn's list of what the child does with its descriptors.
class FileActions
{
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool stderr_to_stdout,
                           const std::vector<std::string>& extra_env, const std::string& stdout_file)
{
    // Everything is prepared here: between fork and exec a threaded process
    // may not allocate, and posix_spawn does nothing else there.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = environment_with(extra_env);
    std::vector<char*> argument_pointers = pointers_to(arguments);
    std::vector<char*> environment_pointers = pointers_to(environment);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    FileActions actions;
    // Never through a link: the file may sit where others can write.
    int error = stdout_file.empty()
                    ? posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO)
                    : posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, stdout_file.c_str(),
                                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (error == 0 && stderr_to_stdout)
    {
        error = posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
    }
    if (error != 0)
    {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("cannot prepare the start of " + argv.at(0) + ": " + std::strerror(error));
    }
    error = posix_spawn(&pid_, argument_pointers[0], actions.get(), nullptr, argument_pointers.data(),
                        environment_pointers.data());
    close(fds[1]);
    if (error != 0)
    {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv.at(0) +
                                 (stdout_file.empty() ? std::string() : " with its output in \"" + stdout_file + "\"") +
                                 ": " + std::strerror(error));
    }
    out_fd_ = fds[0];
}

ChildProcess::~ChildProcess()
{
    if (!exit_code_)
    {
        // SIGTERM lets a bus tool leave the bus cleanly; SIGKILL if it does not.
        kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(5)))
        {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    close(out_fd_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        const std::size_t newline = buffer_.find('\n');
        if (newline != std::string::npos)
        {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            lines_.push_back(line);
            return line;
        }
        if (output_ended_)
        {
            return std::nullopt;
        }
        pollfd poll_fd{out_fd_, POLLIN, 0};
        const int ready = poll(&poll_fd, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
        {
            continue;
        }
        if (ready <= 0)
        {
            return std::nullopt;
        }
        char chunk[65536];
        const ssize_t got = read(out_fd_, chunk, sizeof chunk);
        if (got <= 0)
        {
            output_ended_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

bool ChildProcess::wait_for_line_containing(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline))))
    {
        if (line->find(text) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

bool ChildProcess::has_printed(const std::string& text, std::chrono::milliseconds timeout)
{
    for (const auto& line : lines_)
    {
        if (line.find(text) != std::string::npos)
        {
            return true;
        }
    }
    return wait_for_line_containing(text, timeout);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout)
{
    if (exit_code_)
    {
        return exit_code_;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
        {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        if (Clock::now() >= deadline)
        {
            return std::nullopt;
        }
        // Polling the exit status; a pipe or signalfd would need the child's cooperation.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::send_signal(int signal)
{
    if (!exit_code_)
    {
        kill(pid_, signal);
    }
}

}  // namespace moxel::harness
