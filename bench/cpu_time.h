// The process's CPU time so far, in user space and in the kernel (most of the latter is the
// one-byte writes to the port), for the benchmarks.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

namespace qv::bench {

struct CpuTime {
    double user = 0;
    double system = 0;
    double total() const { return user + system; }
    CpuTime operator-(const CpuTime& earlier) const {
        return {user - earlier.user, system - earlier.system};
    }
};

inline CpuTime cpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {s(usage.ru_utime), s(usage.ru_stime)};
}

}  // namespace qv::bench
