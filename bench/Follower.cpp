#include "Follower.h"

#include "Placement.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>
#include <time.h>

namespace moxel_bench {

uint64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

double process_cpu_us()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& time) { return double(time.tv_sec) * 1e6 + double(time.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

FollowerRole follower_role_from(const std::string& name)
{
    for (const FollowerRole role :
         {FollowerRole::echo, FollowerRole::count, FollowerRole::filter, FollowerRole::latency})
    {
        if (name == name_of(role))
        {
            return role;
        }
    }
    throw std::invalid_argument("unknown follower role \"" + name + "\" (echo, count, filter or latency)");
}

const char* name_of(FollowerRole role)
{
    switch (role)
    {
    case FollowerRole::echo:
        return "echo";
    case FollowerRole::count:
        return "count";
    case FollowerRole::filter:
        return "filter";
    case FollowerRole::latency:
        return "latency";
    }
    return "?";
}

uint32_t sequence_of(const BenchMessage& message)
{
    uint32_t sequence = 0;
    std::memcpy(&sequence, message.data, std::min<std::size_t>(message.size, sizeof sequence));
    return sequence;
}

void stamp_send_time(uint8_t* payload, uint64_t ns)
{
    std::memcpy(payload + send_time_offset, &ns, sizeof ns);
}

namespace {

uint64_t send_time_of(const BenchMessage& message)
{
    uint64_t ns = 0;
    if (message.size >= latency_payload_min)
    {
        std::memcpy(&ns, message.data + send_time_offset, sizeof ns);
    }
    return ns;
}

using Clock = std::chrono::steady_clock;

class FollowerState
{
public:
    explicit FollowerState(uint64_t expect) : expect_(expect) { delays_us_.reserve(expect); }

    void on_message(FollowerRole role, const BenchMessage& message, BenchTransport* reply)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last_arrival_ = Clock::now();
        if (message.type == "end")
        {
            end_cpu_us_ = process_cpu_us();
            done_ = true;
        }
        else if (message.type == "start")
        {
            start_cpu_us_ = process_cpu_us();
        }
        else
        {
            in_order_ += sequence_of(message) == count_ ? 1 : 0;
            ++count_;
            last_ns_ = monotonic_ns();
            if (role == FollowerRole::latency)
            {
                delays_us_.push_back(double(last_ns_ - send_time_of(message)) / 1e3);
            }
            if (role == FollowerRole::echo)
            {
                reply->send("Bench_Leader", "pong", message.data, message.size);
            }
        }
        // Woken only when the wait is over: a wake-up per message would put a
        // context switch of the bench's own into every delivery it measures.
        if (finished())
        {
            changed_.notify_all();
        }
    }

    /// Waits for "end", for the expected count, or for the flow to stop.
    void wait_for_end()
    {
        const auto started = Clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished())
        {
            // Bounded: a leader that died leaves no follower behind.
            const auto idle_limit = count_ == 0 ? started + std::chrono::seconds(60) : last_arrival_ + std::chrono::seconds(5);
            if (Clock::now() >= idle_limit)
            {
                return;
            }
            changed_.wait_until(lock, idle_limit);
        }
    }

    void print_result(FollowerRole role)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (role == FollowerRole::filter)
        {
            std::printf("result %llu %llu %.1f\n", static_cast<unsigned long long>(count_),
                        static_cast<unsigned long long>(in_order_), end_cpu_us_ - start_cpu_us_);
        }
        else if (role == FollowerRole::latency)
        {
            std::sort(delays_us_.begin(), delays_us_.end());
            auto at = [this](double q) {
                return delays_us_.empty() ? 0.0 : delays_us_[std::size_t(q * double(delays_us_.size() - 1))];
            };
            std::printf("result %llu %llu %llu %.1f %.1f %.1f\n", static_cast<unsigned long long>(count_),
                        static_cast<unsigned long long>(in_order_), static_cast<unsigned long long>(last_ns_),
                        at(0.5), at(0.99), delays_us_.empty() ? 0.0 : delays_us_.back());
        }
        else
        {
            std::printf("result %llu %llu %llu\n", static_cast<unsigned long long>(count_),
                        static_cast<unsigned long long>(in_order_), static_cast<unsigned long long>(last_ns_));
        }
        std::fflush(stdout);
    }

private:
    bool finished() const { return done_ || (expect_ > 0 && count_ >= expect_); }

    const uint64_t expect_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point last_arrival_ = Clock::now();
    uint64_t count_ = 0;
    uint64_t in_order_ = 0;
    uint64_t last_ns_ = 0;
    std::vector<double> delays_us_;
    double start_cpu_us_ = 0;
    double end_cpu_us_ = 0;
    bool done_ = false;
};

}  // namespace

int run_follower(const FollowerOptions& options)
{
    // Before any thread starts: they all keep these CPUs.
    if (!options.cpus.empty())
    {
        pin_this_thread(cpus_from_list(options.cpus));
    }
    FollowerState state(options.expect);
    TransportOptions transport_options;
    transport_options.kind = options.transport;
    transport_options.domain = options.domain;
    transport_options.participant_name = "Bench_Follower";
    transport_options.receive_topic = leader_topic;
    transport_options.send_topic = options.role == FollowerRole::echo ? follower_topic : "";
    transport_options.filter = options.filter;
    transport_options.socket_fd = options.socket_fd;
    transport_options.segment_size = options.segment_size;
    if (options.print_log)
    {
        transport_options.log = [](const std::string& line) {
            const std::string text = "log: " + line + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        };
    }

    BenchTransport* reply = nullptr;
    auto transport = make_transport(transport_options, [&](const BenchMessage& message) {
        state.on_message(options.role, message, reply);
    });
    reply = transport.get();
    if (options.role == FollowerRole::echo && !transport->wait_for_peer(std::chrono::seconds(10)))
    {
        std::fprintf(stderr, "moxel-bench follower: the leader's reader did not match within 10 s\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    state.wait_for_end();
    state.print_result(options.role);
    return 0;
}

}  // namespace moxel_bench
