// The processor time the test process has used so far, in seconds (all its threads).
#pragma once

#include <time.h>

namespace qv::test {

inline double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace qv::test
