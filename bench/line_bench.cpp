// quorvalinda-linebench: one run of the flasher over many ports at once (the code of
// quorvalinda-flash --port A --port B ...), measured from the inside: the whole run's wall time,
// each port's upload time, and the process's CPU time per device.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace {

using qv::flash::Clock;

// Sums user and kernel time over all threads of the process since it began, so only the difference
// between two readings gives the cost of a run.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> ports;
    std::string label = "line";
    CLI::App app{"Writes every given port at once through the flasher library and measures it."};
    app.add_option("--port", ports, "a device's port (give it once for each device)")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--label", label, "the name printed before the figures");
    CLI11_PARSE(app, argc, argv);

    qv::flash::BatchOptions options;
    options.ports = ports;
    // Wants nothing but the ports' outcomes, which the summary carries.
    qv::flash::Batch line(nullptr, options);
    const double cpuBefore = cpuSeconds();
    const qv::flash::BatchSummary summary = line.run();
    const double cpu = cpuSeconds() - cpuBefore;

    const double wall = std::chrono::duration<double>(summary.elapsed).count();
    std::vector<double> uploads;
    for (const auto& port : summary.ports) {
        if (port.result.code != qv::flash::ExitCode::Success) continue;
        uploads.push_back(std::chrono::duration<double>(port.result.uploadTime).count());
    }
    std::sort(uploads.begin(), uploads.end());
    const auto devices = static_cast<double>(ports.size());
    std::printf("%s: %zu devices, %d written\n", label.c_str(), ports.size(), summary.written);
    std::printf("%s: run wall time      %.3f s\n", label.c_str(), wall);
    if (!uploads.empty()) {
        std::printf("%s: upload time        min %.3f s, max %.3f s\n", label.c_str(),
                    uploads.front(), uploads.back());
    }
    std::printf("%s: CPU time           %.3f s, %.3f s per device (%.2f %% of one core)\n",
                label.c_str(), cpu, cpu / devices, 100.0 * cpu / wall);
    std::printf("%s: wall_seconds=%.3f\n", label.c_str(), wall);
    return summary.written == static_cast<int>(ports.size()) ? 0 : 1;
}
