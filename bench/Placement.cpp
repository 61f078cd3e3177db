#include "Placement.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace moxel_bench {
namespace {

/// Jiffies per CPU from /proc/stat: busy and all.
struct CpuTimes
{
    unsigned long long busy = 0;
    unsigned long long total = 0;
};

std::map<int, CpuTimes> read_cpu_times()
{
    std::map<int, CpuTimes> times;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line))
    {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
        {
            continue;
        }
        std::istringstream in(line.substr(3));
        int cpu = 0;
        in >> cpu;
        // user nice system idle iowait irq softirq steal
        unsigned long long field[8] = {};
        for (auto& value : field)
        {
            in >> value;
        }
        CpuTimes& entry = times[cpu];
        for (int i = 0; i < 8; ++i)
        {
            entry.total += field[i];
        }
        entry.busy = entry.total - field[3] - field[4];
    }
    return times;
}

/// Busy share of each CPU over `window`.
std::map<int, double> busy_shares(std::chrono::milliseconds window)
{
    const auto before = read_cpu_times();
    std::this_thread::sleep_for(window);
    const auto after = read_cpu_times();
    std::map<int, double> shares;
    for (const auto& [cpu, end] : after)
    {
        const auto start = before.find(cpu);
        if (start == before.end() || end.total <= start->second.total)
        {
            continue;
        }
        shares[cpu] = double(end.busy - start->second.busy) / double(end.total - start->second.total);
    }
    return shares;
}

std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
    {
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET(cpu, &set))
        {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

void set_affinity(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
    {
        CPU_SET(cpu, &set);
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0)
    {
        throw std::runtime_error("cannot run on CPUs " + cpu_list(cpus) + ": " + std::strerror(errno));
    }
}

}  // namespace

const char* name_of(Placement placement)
{
    switch (placement)
    {
    case Placement::free:
        return "free";
    case Placement::pinned:
        return "pinned";
    case Placement::one_cpu:
        return "one_cpu";
    }
    return "?";
}

std::vector<PairCpus> choose_placements()
{
    std::vector<int> cpus = allowed_cpus();
    const auto busy = busy_shares(std::chrono::milliseconds(300));
    std::stable_sort(cpus.begin(), cpus.end(), [&](int a, int b) {
        const auto share = [&](int cpu) {
            const auto it = busy.find(cpu);
            return it == busy.end() ? 1.0 : it->second;
        };
        return share(a) < share(b);
    });
    std::vector<PairCpus> placements{{Placement::free, {}, {}}};
    if (cpus.size() >= 2)
    {
        placements.push_back({Placement::pinned, {cpus[0]}, {cpus[1]}});
    }
    if (!cpus.empty())
    {
        placements.push_back({Placement::one_cpu, {cpus[0]}, {cpus[0]}});
    }
    return placements;
}

std::string cpu_list(const std::vector<int>& cpus)
{
    std::string list;
    for (const int cpu : cpus)
    {
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
    }
    return list;
}

std::vector<int> cpus_from_list(const std::string& list)
{
    std::vector<int> cpus;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
    {
        char* end = nullptr;
        const long cpu = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE)
        {
            throw std::invalid_argument("\"" + list + "\" is no list of CPU numbers (such as 3 or 3,4)");
        }
        cpus.push_back(static_cast<int>(cpu));
    }
    return cpus;
}

ScopedAffinity::ScopedAffinity(const std::vector<int>& cpus)
{
    if (cpus.empty())
    {
        return;
    }
    previous_ = allowed_cpus();
    set_affinity(cpus);
}

ScopedAffinity::~ScopedAffinity()
{
    if (previous_.empty())
    {
        return;
    }
    try
    {
        set_affinity(previous_);
    }
    catch (const std::exception&)
    {
        // The CPUs it had are still the host's: this cannot fail in practice.
    }
}

void pin_this_thread(const std::vector<int>& cpus)
{
    if (!cpus.empty())
    {
        set_affinity(cpus);
    }
}

HostLoad measure_host_load()
{
    HostLoad load;
    const auto busy = busy_shares(std::chrono::milliseconds(500));
    for (const auto& [cpu, share] : busy)
    {
        load.busy_share += share / double(busy.size());
    }
    std::ifstream loadavg("/proc/loadavg");
    loadavg >> load.load_average;
    return load;
}

}  // namespace moxel_bench
