/*
 * Starts a program with its output on a pipe, reads that output line by line against a deadline,
 * and collects the exit status. Bytes go from the pipe into buffer_, and whole lines move from
 * there to the caller and into lines_. The exit code is stored once the child has been reaped, and
 * from then on its pid is neither waited for nor signalled. Destruction ends a child that is still
 * running.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace moxel_test {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline)
{
    // Clamped at 0 because poll() takes a negative timeout as "wait forever"; a passed deadline
    // thus becomes a single look without waiting.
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

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool stderr_to_stdout,
                           const std::vector<std::string>& extra_env, const std::string& stdout_file)
{
    int file_fd = -1;
    if (!stdout_file.empty())
    {
        file_fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file_fd < 0)
        {
            throw std::runtime_error("cannot open \"" + stdout_file + "\" for the output of " + argv.at(0) + ": " +
                                     std::strerror(errno));
        }
    }
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program, and out of other programs
    // this process starts. The copies dup2 makes below lack the flag, so stdout and stderr survive
    // the exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    pid_ = fork();
    if (pid_ < 0)
    {
        throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
    }
    if (pid_ == 0)
    {
        // With a file as target nothing writes to the pipe, so read_line finds its end once the
        // program has started.
        const int out = file_fd >= 0 ? file_fd : fds[1];
        dup2(out, STDOUT_FILENO);
        if (stderr_to_stdout)
        {
            dup2(out, STDERR_FILENO);
        }
        for (const auto& assignment : extra_env)
        {
            // putenv stores the pointer, not a copy; the strings live on in the child's memory
            // until execv builds the new environment from them.
            putenv(const_cast<char*>(assignment.c_str()));
        }
        std::vector<char*> args;
        for (const auto& arg : argv)
        {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers inherited
        // from the parent; 127 is the shell's code for a command not found.
        _exit(127);
    }
    // While the parent held a write end of its own, the pipe would never report its end.
    close(fds[1]);
    if (file_fd >= 0)
    {
        close(file_fd);
    }
    out_fd_ = fds[0];
}

ChildProcess::~ChildProcess()
{
    // A stored exit code means the pid was reaped and may belong to another process by now.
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
        // The buffer comes first, as one read may bring several lines. With "a\nb\nc" buffered,
        // two calls return "a" and "b" without polling, and "c" stays until its newline arrives.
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
        // A signal handler cut the wait short; the retry polls only for the time left.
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
    // One deadline covers all lines together. The lines passed over are consumed, so a later wait
    // looks only at what follows the match.
    while (auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline))))
    {
        if (line->find(text) != std::string::npos)
        {
            return true;
        }
    }
    return false;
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
            // Death by signal is reported as the shell does it: SIGTERM, number 15, gives 143.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        // Tested after waitpid, so even a zero timeout notices a child that has already ended.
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

}  // namespace moxel_test
