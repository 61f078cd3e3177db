#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace moxel::harness {

/// A process started by a test or a benchmark, with its standard output read line by line.
/// The destructor ends it (by its PID) if it is still running: SIGTERM, then SIGKILL.
class ChildProcess
{
public:
    /// Starts `argv[0]` (a path) with `argv`; stderr goes to the caller's stderr
    /// unless `stderr_to_stdout`. With a `stdout_file`, the output goes to that
    /// file (created or truncated) instead, and read_line sees none of it.
    explicit ChildProcess(const std::vector<std::string>& argv, bool stderr_to_stdout = false,
                          const std::vector<std::string>& extra_env = {}, const std::string& stdout_file = "");
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// The next line of output (without its newline), or nullopt when the
    /// timeout ran out or the output ended first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    /// Reads lines until one contains `text`; false on timeout or end of output.
    bool wait_for_line_containing(const std::string& text, std::chrono::milliseconds timeout);

    /// Whether a line read so far contains `text`, or else one read within
    /// `timeout`: for what a process prints on another thread than the
    /// line already awaited (its log beside its output), in either order.
    bool has_printed(const std::string& text, std::chrono::milliseconds timeout);

    /// Waits for the process to exit; its exit code, or nullopt on timeout.
    /// A process ended by a signal gives 128 + the signal number.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    /// Sends `signal` to the process.
    void send_signal(int signal);

    pid_t pid() const { return pid_; }

    /// Every line read so far.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::optional<int> exit_code_;
    bool output_ended_ = false;
};

/// Path of a built program ("moxel", "vesk_service") in the folder that
/// CMake names to the tests in MOXEL_BIN_DIR.
std::string program_path(const char* program);

}  // namespace moxel::harness
