// The real vesk_service on its domain (0), with this process as "Pold_Service".
#include "BenchSetup.h"

#include "moxel/Moxel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace moxel_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t service_domain = 0;
const std::string service_ready_line = "moxel: subscription to \"Telemetry\" created";
const std::string report_heading = "Command received from Pold_Service to Vesk_Service";
const std::string last_report_line = "Data (4 bytes): DE, AD, BE, EF";
uint8_t command[] = {0x55, 0xAA, 0x55, 0xAA};
uint8_t last_command[] = {0xDE, 0xAD, 0xBE, 0xEF};

/// Follows the service's output file as it grows, line by line.
class OutputFile
{
public:
    explicit OutputFile(const std::string& path) : path_(path) {}

    ~OutputFile()
    {
        if (fd_ >= 0)
        {
            close(fd_);
        }
    }

    /// Reads until a line equal to or containing `text` came; false at the timeout.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;)
        {
            if (read_available(text))
            {
                return true;
            }
            if (Clock::now() >= deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    uint64_t reports() const { return reports_; }

private:
    bool read_available(const std::string& text)
    {
        if (fd_ < 0)
        {
            fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0)
            {
                return false;
            }
        }
        bool found = false;
        char chunk[1 << 16];
        ssize_t got = 0;
        while ((got = read(fd_, chunk, sizeof chunk)) > 0)
        {
            pending_.append(chunk, static_cast<std::size_t>(got));
            std::size_t start = 0;
            for (std::size_t newline; (newline = pending_.find('\n', start)) != std::string::npos; start = newline + 1)
            {
                const std::string_view line(pending_.data() + start, newline - start);
                reports_ += line == report_heading ? 1 : 0;
                found = found || line.find(text) != std::string_view::npos;
            }
            pending_.erase(0, start);
        }
        return found;
    }

    std::string path_;
    int fd_ = -1;
    std::string pending_;
    uint64_t reports_ = 0;
};

/// A running vesk_service whose output goes to a file, and a peer that sends it commands.
class ServiceUnderLoad
{
public:
    ServiceUnderLoad(const BenchSetup& setup, const std::string& output_name)
        : output_path_(setup.work_dir + "/" + output_name)
        , peer_(service_domain, Moxel::default_client_setting, "Pold_Service", [](const std::string&) {})
    {
        peer_.create_pub("Command");
        service_ = std::make_unique<moxel::harness::ChildProcess>(std::vector<std::string>{setup.bin_dir + "/vesk_service"},
                                                              false, std::vector<std::string>{}, output_path_);
        output_ = std::make_unique<OutputFile>(output_path_);
        if (!output_->wait_for(service_ready_line, std::chrono::seconds(15)) ||
            !peer_.wait_for_subscribers("Command", 1, std::chrono::seconds(10)))
        {
            throw std::runtime_error("vesk_service did not start and subscribe within 15 s");
        }
    }

    ~ServiceUnderLoad()
    {
        service_.reset();
        unlink(output_path_.c_str());
    }

    /// Sends `count` commands, the last one marked; the time until its report, in s.
    std::optional<double> send_and_wait(uint64_t count)
    {
        const auto started = Clock::now();
        for (uint64_t i = 0; i + 1 < count; ++i)
        {
            peer_.publish("Command", "Pold_Service", "Vesk_Service", "command", command, sizeof command, "", "");
        }
        peer_.publish("Command", "Pold_Service", "Vesk_Service", "command", last_command, sizeof last_command, "", "");
        if (!output_->wait_for(last_report_line, std::chrono::seconds(120)))
        {
            return std::nullopt;
        }
        return std::chrono::duration<double>(Clock::now() - started).count();
    }

    uint64_t reports() const { return output_->reports(); }

    /// A line of /proc/PID/status of the service, in kB ("VmRSS", "RssAnon").
    std::optional<double> status_kib(const std::string& field) const
    {
        std::ifstream status("/proc/" + std::to_string(service_->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
        {
            if (line.rfind(field + ":", 0) == 0)
            {
                return std::stod(line.substr(field.size() + 1));
            }
        }
        return std::nullopt;
    }

private:
    std::string output_path_;
    Moxel peer_;
    std::unique_ptr<moxel::harness::ChildProcess> service_;
    std::unique_ptr<OutputFile> output_;
};

}  // namespace

void run_service_reports(BenchSetup& setup, Figures& figures)
{
    const uint64_t count = setup.count(100000, 500);
    ServiceUnderLoad service(setup, "reports.txt");
    const auto seconds = service.send_and_wait(count);
    const double reports = double(service.reports());
    figures.set("reports_per_s", seconds ? std::optional<double>(reports / *seconds) : std::nullopt);
    figures.set("reports_last_ms", seconds ? std::optional<double>(*seconds * 1000) : std::nullopt);
    figures.set("reports_delivered", reports / double(count));
    std::printf("\n== vesk_service, stdout to a file, %llu commands\n", static_cast<unsigned long long>(count));
    std::printf("reports/s %.0f; last report after %.1f ms; %llu of %llu reports written\n",
                figures.get("reports_per_s").value_or(NAN), figures.get("reports_last_ms").value_or(NAN),
                static_cast<unsigned long long>(reports), static_cast<unsigned long long>(count));
}

namespace {

/// A peer that waits for the first command the service sends it.
class FirstCommandWatch
{
public:
    FirstCommandWatch() : peer_(service_domain, Moxel::default_client_setting, "Pold_Service", [](const std::string&) {})
    {
        peer_.create_sub(
            "Command",
            [this](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!first_)
                {
                    first_ = Clock::now();
                    arrived_.notify_one();
                }
            },
            "dest = 'Pold_Service'", {});
    }

    std::optional<Clock::time_point> wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return first_.has_value(); });
        return first_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<Clock::time_point> first_;
    Moxel peer_;
};

}  // namespace

std::vector<double> startup_times(BenchSetup& setup, uint64_t starts, const std::vector<std::string>& service_env)
{
    std::vector<double> samples;
    for (uint64_t i = 0; i < starts; ++i)
    {
        // A fresh peer each time: vesk_service ends by signal, without leaving
        // the bus, and a peer that still knows the ended ones is slower to
        // take in a new one. It has run for a while, past its own start-up
        // announcements, as a peer that was there first would have.
        FirstCommandWatch watch;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto started = Clock::now();
        moxel::harness::ChildProcess service({setup.bin_dir + "/vesk_service"}, false, service_env, "/dev/null");
        if (const auto first = watch.wait(std::chrono::seconds(10)))
        {
            samples.push_back(std::chrono::duration<double, std::milli>(*first - started).count());
        }
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

void run_startup(BenchSetup& setup, Figures& figures)
{
    // 30 starts: enough for a p90 that one slow start does not decide alone.
    const uint64_t starts = setup.count(30, 3);
    const std::vector<double> samples = startup_times(setup, starts, {});
    auto at = [&](double q) { return samples.empty() ? std::nullopt : std::optional<double>(quantile(samples, q)); };
    const auto under_100 = std::lower_bound(samples.begin(), samples.end(), 100.0) - samples.begin();
    figures.set("startup_ms.median", at(0.5));
    figures.set("startup_ms.p90", at(0.9));
    figures.set("startup_ms.min", at(0));
    figures.set("startup_ms.max", at(1));
    figures.set("startup_share_under_100ms",
                samples.empty() ? std::nullopt : std::optional<double>(double(under_100) / double(samples.size())));
    std::printf("\n== start-up: exec of vesk_service until a running peer has its first command, %zu of %llu starts\n",
                samples.size(), static_cast<unsigned long long>(starts));
    std::printf("median %.1f ms, p90 %.1f (min %.1f, max %.1f); %.0f %% under 100 ms\n",
                figures.get("startup_ms.median").value_or(NAN), figures.get("startup_ms.p90").value_or(NAN),
                figures.get("startup_ms.min").value_or(NAN), figures.get("startup_ms.max").value_or(NAN),
                100 * figures.get("startup_share_under_100ms").value_or(NAN));
}

void run_memory(BenchSetup& setup, Figures& figures)
{
    const uint64_t warm = setup.count(10000, 100);
    const uint64_t total = setup.count(1000000, 1000);
    ServiceUnderLoad service(setup, "memory.txt");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    figures.set("rss_kib.idle", service.status_kib("VmRSS"));
    figures.set("rss_anon_kib.idle", service.status_kib("RssAnon"));
    const bool warm_done = service.send_and_wait(warm).has_value();
    figures.set("rss_kib.after_warm_up", service.status_kib("VmRSS"));
    figures.set("rss_anon_kib.after_warm_up", service.status_kib("RssAnon"));
    // Half-way too: growth that stops before it is a bounded pool filling up,
    // growth that goes on is a leak.
    const bool half_done = warm_done && service.send_and_wait(total / 2 - warm).has_value();
    figures.set("rss_kib.after_half", half_done ? service.status_kib("VmRSS") : std::nullopt);
    const bool all_done = half_done && service.send_and_wait(total - total / 2).has_value();
    figures.set("rss_kib.after_1M", all_done ? service.status_kib("VmRSS") : std::nullopt);
    figures.set("rss_anon_kib.after_1M", all_done ? service.status_kib("RssAnon") : std::nullopt);
    auto growth = [&](const std::string& from, const std::string& to) -> std::optional<double> {
        const auto a = figures.get(from);
        const auto b = figures.get(to);
        return a && b ? std::optional<double>(*b - *a) : std::nullopt;
    };
    figures.set("rss_growth_kib.idle_to_1M", growth("rss_kib.idle", "rss_kib.after_1M"));
    figures.set("rss_growth_kib.warm_up_to_1M", growth("rss_kib.after_warm_up", "rss_kib.after_1M"));
    figures.set("rss_growth_kib.half_to_1M", growth("rss_kib.after_half", "rss_kib.after_1M"));
    std::printf("\n== vesk_service memory (VmRSS, KiB): idle, after %llu, half-way and after %llu commands\n",
                static_cast<unsigned long long>(warm), static_cast<unsigned long long>(total));
    std::printf("idle %.0f (anon %.0f); after warm-up %.0f (anon %.0f); half-way %.0f; after all %.0f (anon %.0f); "
                "growth idle->all %.0f, warm-up->all %.0f, half-way->all %.0f; %llu reports\n",
                figures.get("rss_kib.idle").value_or(NAN), figures.get("rss_anon_kib.idle").value_or(NAN),
                figures.get("rss_kib.after_warm_up").value_or(NAN),
                figures.get("rss_anon_kib.after_warm_up").value_or(NAN), figures.get("rss_kib.after_half").value_or(NAN),
                figures.get("rss_kib.after_1M").value_or(NAN),
                figures.get("rss_anon_kib.after_1M").value_or(NAN),
                figures.get("rss_growth_kib.idle_to_1M").value_or(NAN),
                figures.get("rss_growth_kib.warm_up_to_1M").value_or(NAN),
                figures.get("rss_growth_kib.half_to_1M").value_or(NAN), static_cast<unsigned long long>(service.reports()));
}

}  // namespace moxel_bench
