// Whether another thread of this process is asleep in the kernel, as /proc shows it: how a test
// sees that a thread has reached the wait it is about to be woken from (a writer waiting for
// room, a close waiting for a handler) rather than guessing how long that takes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace qv::test {

// True while thread `tid` of this process sleeps (state S or D).
inline bool threadAsleep(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'S' || state == 'D';
}

}  // namespace qv::test
