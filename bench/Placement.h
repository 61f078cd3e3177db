#pragma once

#include <string>
#include <vector>

namespace moxel_bench {

/// Where the two ends of a pair run: wherever the scheduler puts them, each
/// pinned to a CPU of its own, or both pinned to one CPU (a one-CPU
/// container, or a neighbour's CPU on a loaded host).
enum class Placement { free, pinned, one_cpu };

const char* name_of(Placement placement);

/// The CPUs each end may run on; empty: any CPU this process may use.
struct PairCpus
{
    Placement placement = Placement::free;
    std::vector<int> leader;
    std::vector<int> follower;
};

/// The placements this process can make, on the CPUs that were the least
/// busy over a short look at /proc/stat: free always; pinned with two CPUs
/// allowed; one CPU always.
std::vector<PairCpus> choose_placements();

/// "3" or "3,4": the CPU list as taskset and the follower's --cpus take it.
std::string cpu_list(const std::vector<int>& cpus);
/// The CPUs of a list that cpu_list wrote.
std::vector<int> cpus_from_list(const std::string& list);

/// Restricts the calling thread to `cpus` (nothing when empty) for its life,
/// and so every thread it starts meanwhile (a participant's, a client's),
/// then gives it back the CPUs it had.
class ScopedAffinity
{
public:
    explicit ScopedAffinity(const std::vector<int>& cpus);
    ~ScopedAffinity();

    ScopedAffinity(const ScopedAffinity&) = delete;
    ScopedAffinity& operator=(const ScopedAffinity&) = delete;

private:
    std::vector<int> previous_;
};

/// Restricts this process's calling thread to `cpus` for good (a follower,
/// before it starts any thread); throws std::runtime_error naming the CPUs.
void pin_this_thread(const std::vector<int>& cpus);

/// Busy share of the host's CPUs (0..1) over the last look, and the load
/// average of the last minute: the conditions that the figures came under.
struct HostLoad
{
    double busy_share = 0;
    double load_average = 0;
};
HostLoad measure_host_load();

}  // namespace moxel_bench
