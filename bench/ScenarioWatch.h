#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace moxel_bench {

/// Bounds the time of each scenario of a run: a thread of its own watches the
/// scenario under way, and when it overruns its bound says so and hands the
/// figures kept so far to the overrun action, which writes them and ends the
/// run. A hung scenario then costs only its own figures.
class ScenarioWatch
{
public:
    using Clock = std::chrono::steady_clock;

    explicit ScenarioWatch(std::chrono::seconds bound);
    ~ScenarioWatch();

    ScenarioWatch(const ScenarioWatch&) = delete;
    ScenarioWatch& operator=(const ScenarioWatch&) = delete;

    /// The bound of the scenario under way (or of the next one).
    std::chrono::seconds bound() const { return current_bound_; }

    /// What an overrun does with the figures kept: it does not return.
    void on_overrun(std::function<void(const std::string& json)> action);

    /// A scenario starts; `say` tells of its overrun. `bound` replaces the
    /// watch's own for a scenario that takes longer by design.
    void begin(const std::string& scenario, std::function<void()> say,
               std::optional<std::chrono::seconds> bound = std::nullopt);
    void end();

    /// The figures as they stand between scenarios.
    void keep(std::string json);

private:
    void watch();

    const std::chrono::seconds bound_;
    std::chrono::seconds current_bound_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void(const std::string&)> action_;
    std::function<void()> say_;
    std::optional<Clock::time_point> deadline_;
    std::string kept_ = "{}";
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace moxel_bench
