#include "BusTest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace moxel_test {
namespace {

// Domains 1 to 149 for the tests; moxel-bench takes its pairs from 150 on.
constexpr uint32_t first_domain = 1;
constexpr uint32_t domain_count = 149;
constexpr const char* lock_folder = "/tmp/moxel-test-domains";

}  // namespace

void quiet(const std::string&) {}

Moxel::LogFunction LogRecord::function()
{
    return [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    };
}

std::vector<std::string> LogRecord::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> LogRecord::lines_with(const std::vector<std::string>& texts) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_)
    {
        if (std::all_of(texts.begin(), texts.end(),
                        [&](const std::string& text) { return line.find(text) != std::string::npos; }))
        {
            found.push_back(line);
        }
    }
    return found;
}

bool LogRecord::wait_for(const std::vector<std::string>& texts, std::size_t count,
                         std::chrono::milliseconds timeout) const
{
    // The log has no signal of its own; a short poll keeps the wait bounded.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines_with(texts).size() < count)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

uint32_t test_domain()
{
    static std::mutex mutex;
    static uint32_t next = static_cast<uint32_t>(getpid()) % domain_count;
    std::lock_guard<std::mutex> lock(mutex);
    mkdir(lock_folder, 01777);
    // The folder is shared by every test process of the host: a real
    // folder, never a link someone left there.
    struct stat status{};
    if (lstat(lock_folder, &status) != 0 || !S_ISDIR(status.st_mode))
    {
        throw std::runtime_error(std::string("the test domains' lock folder ") + lock_folder + " is not a folder");
    }
    for (uint32_t tried = 0; tried < domain_count; ++tried)
    {
        const uint32_t domain = first_domain + (next++ % domain_count);
        const std::string path = std::string(lock_folder) + "/" + std::to_string(domain);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        // Held for the life of the process: the kernel lets go of it however the process ends.
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
        {
            return domain;
        }
        if (fd >= 0)
        {
            close(fd);
        }
    }
    throw std::runtime_error(std::string("every test domain from 1 to 149 is taken (locks in ") + lock_folder + ")");
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace moxel_test
