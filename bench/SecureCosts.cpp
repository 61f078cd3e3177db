// What security costs, in one run: round trips and one-way throughput with
// security off, with authentication and access control only, and with the
// default governance (discovery, liveliness, metadata and data encrypted);
// and the start-up of a secure vesk_service until a secure peer has its
// first command, handshake included.
#include "BenchSetup.h"
#include "OneWayFlow.h"

#include "Keystore.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace moxel_bench {
namespace {

namespace security = moxel::detail::security;

struct Mode
{
    const char* name;
    bool secure;
    security::GovernanceRules rules;
};

const Mode modes[] = {
    {"off", false, {}},
    {"access", true, security::access_control_only_governance()},
    {"encrypt", true, security::default_governance()},
};

/// One keystore per secure mode in the run's folder; each pair gets a member
/// of its own domain, named for every process of the pair through
/// MOXEL_SECURITY_DIR (the followers inherit it).
class SecureModes
{
public:
    explicit SecureModes(BenchSetup& setup) : setup_(setup)
    {
        for (const Mode& mode : modes)
        {
            if (mode.secure)
            {
                security::init_keystore(keystore_of(mode), mode.rules);
            }
        }
    }

    ~SecureModes() { unsetenv("MOXEL_SECURITY_DIR"); }

    /// A member `name` of `domain` in `mode` (which is secure): its folder.
    std::string enroll(const Mode& mode, uint32_t domain, const std::string& name)
    {
        security::Enrolment enrolment;
        enrolment.publish = enrolment.subscribe = {leader_topic, follower_topic, "Command", "Telemetry"};
        enrolment.domain = domain;
        return security::enroll_member(keystore_of(mode), name, enrolment);
    }

    /// Makes what is created next a member in `mode` on `domain`.
    void enter(const Mode& mode, uint32_t domain)
    {
        if (mode.secure)
        {
            setenv("MOXEL_SECURITY_DIR", enroll(mode, domain, "Bench_Member_" + std::to_string(domain)).c_str(), 1);
        }
        else
        {
            unsetenv("MOXEL_SECURITY_DIR");
        }
    }

private:
    std::string keystore_of(const Mode& mode) const { return setup_.work_dir + "/keystore-" + mode.name; }

    BenchSetup& setup_;
};

double median_of(const std::vector<double>& values)
{
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? NAN : quantile(sorted, 0.5);
}

void round_trips(BenchSetup& setup, Figures& figures, SecureModes& secure, int rounds)
{
    const uint64_t count = setup.count(3000, 100);
    std::map<std::string, std::vector<double>> medians;
    std::printf("%-8s %12s %12s %12s\n", "security", "median µs", "p90 µs", "p99 µs");
    for (int round = 0; round < rounds; ++round)
    {
        for (const Mode& mode : modes)
        {
            secure.enter(mode, setup.next_domain());
            const auto samples = round_trip_samples(setup, TransportKind::moxel, count / 10, count);
            medians[mode.name].push_back(samples.empty() ? NAN : quantile(samples, 0.5));
            if (round == rounds - 1)
            {
                set_distribution(figures, std::string("secure.rtt_us.") + mode.name + ".last_round", samples);
            }
        }
    }
    for (const Mode& mode : modes)
    {
        const double median = median_of(medians[mode.name]);
        figures.set(std::string("secure.rtt_us.") + mode.name + ".median", median);
        std::printf("%-8s %12.1f %12.1f %12.1f\n", mode.name, median,
                    figures.get(std::string("secure.rtt_us.") + mode.name + ".last_round.p90").value_or(NAN),
                    figures.get(std::string("secure.rtt_us.") + mode.name + ".last_round.p99").value_or(NAN));
    }
    for (const Mode& mode : modes)
    {
        if (mode.secure)
        {
            const auto r = ratio(figures.get(std::string("secure.rtt_us.") + mode.name + ".median"),
                                 figures.get("secure.rtt_us.off.median"));
            figures.set(std::string("secure.rtt_ratio.") + mode.name + "_off", r);
            std::printf("round trip %s/off, median of %d round medians: %.2f\n", mode.name, rounds, r.value_or(NAN));
        }
    }
}

void throughput(BenchSetup& setup, Figures& figures, SecureModes& secure, int rounds)
{
    const PayloadSize sizes[] = {{"4B", 4, setup.count(20000, 100)}, {"64KiB", 65536, setup.count(2000, 40)}};
    std::printf("%-8s %-7s %14s %12s %10s %10s\n", "security", "payload", "messages/s", "MB/s", "delivered", "/off");
    for (const auto& size : sizes)
    {
        std::map<std::string, std::vector<Flow>> flows;
        for (int round = 0; round < rounds; ++round)
        {
            for (const Mode& mode : modes)
            {
                secure.enter(mode, setup.next_domain());
                flows[mode.name].push_back(one_way(setup, TransportKind::moxel, size.bytes, size.per_round));
            }
        }
        const Flow off = median_round(flows["off"]);
        for (const Mode& mode : modes)
        {
            const Flow flow = median_round(flows[mode.name]);
            const std::string key = std::string(mode.name) + "." + size.name;
            const auto r = ratio(flow.messages_per_s, off.messages_per_s);
            figures.set("secure.throughput_msgs_per_s." + key, flow.messages_per_s);
            figures.set("secure.delivered." + key, flow.delivered);
            figures.set(std::string("secure.throughput_ratio.") + mode.name + "_off." + size.name, r);
            std::printf("%-8s %-7s %14.0f %12.1f %10.4f %10.2f\n", mode.name, size.name,
                        flow.messages_per_s.value_or(NAN), flow.megabytes_per_s.value_or(NAN),
                        flow.delivered.value_or(NAN), r.value_or(NAN));
        }
    }
}

void startup(BenchSetup& setup, Figures& figures, SecureModes& secure)
{
    const uint64_t starts = setup.count(10, 2);
    std::printf("%-8s %12s %12s %12s %8s\n", "security", "median ms", "min ms", "max ms", "starts");
    for (const Mode& mode : {modes[0], modes[2]})
    {
        std::vector<std::string> service_env;
        secure.enter(mode, 0);
        if (mode.secure)
        {
            // The watching peer (this process) and the service are members of domain 0.
            service_env.push_back("MOXEL_SECURITY_DIR=" + secure.enroll(mode, 0, "Vesk_Service"));
            setenv("MOXEL_SECURITY_DIR", secure.enroll(mode, 0, "Pold_Service").c_str(), 1);
        }
        const auto samples = startup_times(setup, starts, service_env);
        const std::string key = std::string("secure.startup_ms.") + mode.name;
        figures.set(key + ".median", samples.empty() ? std::nullopt : std::optional<double>(quantile(samples, 0.5)));
        std::printf("%-8s %12.1f %12.1f %12.1f %5zu/%llu\n", mode.name, figures.get(key + ".median").value_or(NAN),
                    samples.empty() ? NAN : samples.front(), samples.empty() ? NAN : samples.back(), samples.size(),
                    static_cast<unsigned long long>(starts));
    }
    figures.set("secure.startup_ratio.encrypt_off",
                ratio(figures.get("secure.startup_ms.encrypt.median"), figures.get("secure.startup_ms.off.median")));
}

}  // namespace

void run_secure_costs(BenchSetup& setup, Figures& figures)
{
    SecureModes secure(setup);
    const int rounds = setup.quick ? 1 : 3;
    std::printf("\n== security: off, authentication and access control only (access), default governance "
                "(encrypt); Moxel over shared memory and UDP on loopback, %d rounds in turns\n", rounds);
    std::printf("-- round trip, 4 B\n");
    round_trips(setup, figures, secure, rounds);
    std::printf("-- throughput, one way, median round\n");
    throughput(setup, figures, secure, rounds);
    std::printf("-- start-up: exec of vesk_service until a running peer has its first command\n");
    startup(setup, figures, secure);
}

}  // namespace moxel_bench
