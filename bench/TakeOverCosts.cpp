// What a take-over costs the service: a secure vesk_service whose member
// folder gets a new revocation list (one more member revoked) again and
// again, while a peer of this process sends it a command every 10 ms. Per
// take-over: the time from the copy to the log line that says it is done
// and the time the service gives in that line (from its check of the new
// list to the old participant deleted), its resident memory at its peak
// during the take-over and a second after; its threads and descriptors.
#include "BenchSetup.h"

#include "Keystore.h"

#include "moxel/Moxel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace moxel_bench {
namespace {

namespace fs = std::filesystem;
namespace security = moxel::detail::security;
using Clock = std::chrono::steady_clock;

/// A number of /proc/PID/status ("VmRSS" in kB, "Threads").
std::optional<double> status_of(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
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

double descriptors_of(pid_t pid)
{
    std::error_code ignored;
    return static_cast<double>(std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored),
                                             fs::directory_iterator()));
}

double median_of(std::vector<double> values)
{
    if (values.empty())
    {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// Sends the service a command every 10 ms, on a thread of its own.
class CommandFlow
{
public:
    explicit CommandFlow(Moxel& peer)
        : thread_([this, &peer] {
            uint8_t command[] = {0x55, 0xAA};
            while (!stop_)
            {
                peer.publish("Command", "Pold_Service", "Vesk_Service", "command", command, sizeof command, "", "");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        })
    {
    }
    ~CommandFlow()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

void run_take_over_costs(BenchSetup& setup, Figures& figures)
{
    const int take_overs = setup.quick ? 3 : 10;
    const std::string keystore = setup.work_dir + "/keystore-takeover";
    security::init_keystore(keystore);
    security::Enrolment full;
    full.publish = full.subscribe = {"Command", "Telemetry"};
    const std::string service_folder = setup.work_dir + "/takeover-Vesk_Service";
    fs::copy(security::enroll_member(keystore, "Vesk_Service", full), service_folder);
    const std::string peer_folder = setup.work_dir + "/takeover-Pold_Service";
    fs::copy(security::enroll_member(keystore, "Pold_Service", full), peer_folder);
    for (int i = 1; i <= take_overs; ++i)
    {
        security::enroll_member(keystore, "Gone_" + std::to_string(i), full);
    }

    setenv("MOXEL_SECURITY_DIR", peer_folder.c_str(), 1);
    Moxel peer(0, Moxel::default_client_setting, "Pold_Service", [](const std::string&) {});
    unsetenv("MOXEL_SECURITY_DIR");
    peer.create_pub("Command");
    moxel::harness::ChildProcess service({setup.bin_dir + "/vesk_service"}, true,
                                        {"MOXEL_SECURITY_DIR=" + service_folder});
    if (!service.wait_for_line_containing("moxel: subscription to \"Telemetry\" created", std::chrono::seconds(15)) ||
        !peer.wait_for_subscribers("Command", 1, std::chrono::seconds(20)))
    {
        throw std::runtime_error("the secure vesk_service did not start and subscribe within 15 s");
    }
    CommandFlow flow(peer);
    // Past the start's own allocations.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const pid_t pid = service.pid();
    figures.set("takeover.rss_kib.before", status_of(pid, "VmRSS"));
    figures.set("takeover.threads.before", status_of(pid, "Threads"));
    figures.set("takeover.fds.before", descriptors_of(pid));

    static const std::regex took(R"(took over from guid prefix \S+ with list .* in (\d+) ms)");
    std::vector<double> wall_ms, own_ms, peak_growth_kib;
    std::printf("\n== take-over: a secure vesk_service takes %d new revocation lists, a command every 10 ms\n",
                take_overs);
    for (int i = 1; i <= take_overs; ++i)
    {
        const double before = status_of(pid, "VmRSS").value_or(NAN);
        security::revoke_member(keystore, "Gone_" + std::to_string(i));
        fs::copy_file(keystore + "/identity_crl.pem", service_folder + "/identity_crl.pem",
                      fs::copy_options::overwrite_existing);
        const auto copied = Clock::now();
        double peak = before;
        std::optional<double> own;
        while (!own && Clock::now() < copied + std::chrono::seconds(30))
        {
            peak = std::max(peak, status_of(pid, "VmRSS").value_or(peak));
            if (auto line = service.read_line(std::chrono::milliseconds(2)))
            {
                std::smatch match;
                if (std::regex_search(*line, match, took))
                {
                    own = std::stod(match[1]);
                }
            }
        }
        if (!own)
        {
            throw std::runtime_error("take-over " + std::to_string(i) + " did not end within 30 s");
        }
        wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - copied).count());
        own_ms.push_back(*own);
        peak_growth_kib.push_back(peak - before);
        // A second on the new participant, reading what the service says meanwhile.
        for (const auto until = Clock::now() + std::chrono::seconds(1); Clock::now() < until;)
        {
            service.read_line(std::chrono::milliseconds(50));
        }
        const auto after = status_of(pid, "VmRSS");
        std::printf("take-over %2d: %.0f ms from the copy to its end (%.0f ms by the service's count), RSS %.0f KiB "
                    "before, peak +%.0f KiB, a second after %.0f KiB; %.0f threads, %.0f descriptors\n",
                    i, wall_ms.back(), own_ms.back(), before, peak_growth_kib.back(), after.value_or(NAN),
                    status_of(pid, "Threads").value_or(NAN), descriptors_of(pid));
        if (i == 1 || i == 2 || i == take_overs)
        {
            const std::string which = i == 1 ? "first" : i == 2 ? "second" : "last";
            figures.set("takeover.rss_kib.after_" + which, after);
        }
    }
    figures.set("takeover.wall_ms.first", wall_ms.front());
    figures.set("takeover.wall_ms.median", median_of(wall_ms));
    figures.set("takeover.wall_ms.max", *std::max_element(wall_ms.begin(), wall_ms.end()));
    figures.set("takeover.own_ms.median", median_of(own_ms));
    figures.set("takeover.rss_peak_growth_kib.median", median_of(peak_growth_kib));
    figures.set("takeover.threads.after_last", status_of(pid, "Threads"));
    figures.set("takeover.fds.after_last", descriptors_of(pid));
    const auto second = figures.get("takeover.rss_kib.after_second");
    const auto last = figures.get("takeover.rss_kib.after_last");
    figures.set("takeover.rss_growth_kib.second_to_last",
                second && last ? std::optional<double>(*last - *second) : std::nullopt);
    std::printf("take-over: median %.0f ms from the copy (first %.0f, max %.0f), %.0f ms by the service's count; "
                "RSS peak +%.0f KiB (median), %.0f KiB from the second to the last; threads %.0f -> %.0f, "
                "descriptors %.0f -> %.0f\n",
                figures.get("takeover.wall_ms.median").value_or(NAN), figures.get("takeover.wall_ms.first").value_or(NAN),
                figures.get("takeover.wall_ms.max").value_or(NAN), figures.get("takeover.own_ms.median").value_or(NAN),
                figures.get("takeover.rss_peak_growth_kib.median").value_or(NAN),
                figures.get("takeover.rss_growth_kib.second_to_last").value_or(NAN),
                figures.get("takeover.threads.before").value_or(NAN),
                figures.get("takeover.threads.after_last").value_or(NAN),
                figures.get("takeover.fds.before").value_or(NAN), figures.get("takeover.fds.after_last").value_or(NAN));
}

}  // namespace moxel_bench
