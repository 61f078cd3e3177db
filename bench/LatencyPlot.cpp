#include "BenchSetup.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace moxel_bench {

void plot_latencies(const BenchSetup& setup, const LatencySamples& samples, const std::string& png_path)
{
    const char* const gnuplot = "/usr/bin/gnuplot";
    if (access(gnuplot, X_OK) != 0)
    {
        std::printf("\nno plot: gnuplot is not installed (Debian's gnuplot-nox)\n");
        return;
    }
    // gnuplot gets only paths of our own making (the run's folder from mkdtemp);
    // the chosen path is where the finished file is copied to.
    const std::string folder = setup.work_dir + "/";
    std::ofstream script(folder + "rtt.gp");
    script << "set terminal png size 1000,600\n"
              "set output '" << folder << "rtt.png'\n"
              "set title 'Round trip, 4-byte payload: share of round trips at or below a latency'\n"
              "set xlabel 'round trip (us)'\nset ylabel 'share of round trips'\n"
              "set logscale x\nset grid\nset key bottom right\n"
              "plot";
    bool first = true;
    for (const auto& [name, sorted] : samples)
    {
        if (sorted.empty())
        {
            continue;
        }
        std::ofstream data(folder + name + ".dat");
        const std::size_t step = std::max<std::size_t>(1, sorted.size() / 2000);
        for (std::size_t i = 0; i < sorted.size(); i += step)
        {
            data << sorted[i] << " " << double(i + 1) / double(sorted.size()) << "\n";
        }
        data << sorted.back() << " 1\n";
        script << (first ? " " : ", ") << "'" << folder << name << ".dat' using 1:2 with lines linewidth 2 title '" << name
               << "'";
        first = false;
    }
    script << "\n";
    script.close();
    if (first)
    {
        return;
    }

    moxel::harness::ChildProcess plot({gnuplot, folder + "rtt.gp"});
    const auto code = plot.wait_exit(std::chrono::seconds(30));
    std::error_code error;
    if (code != 0 || !std::filesystem::copy_file(folder + "rtt.png", png_path,
                                                 std::filesystem::copy_options::overwrite_existing, error))
    {
        std::printf("\nno plot: gnuplot failed or %s could not be written\n", png_path.c_str());
        return;
    }
    std::printf("\nround-trip plot: %s\n", png_path.c_str());
}

}  // namespace moxel_bench
