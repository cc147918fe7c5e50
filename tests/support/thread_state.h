// Whether another thread of this process is asleep in the kernel, as /proc shows it: how a test
// sees that a thread has reached the wait it is about to be woken from (a writer waiting for
// room, a close waiting for a handler) rather than guessing how long that takes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qv::test {

namespace detail {

// True when the thread whose stat file this is sleeps (state S or D).
inline bool asleep(const std::filesystem::path& stat) {
    std::ifstream file(stat);
    std::string line;
    std::getline(file, line);
    // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state == 'S' || state == 'D';
}

}  // namespace detail

// True while thread `tid` of this process sleeps.
inline bool threadAsleep(pid_t tid) {
    return detail::asleep("/proc/self/task/" + std::to_string(tid) + "/stat");
}

// True while every thread of process `pid` sleeps: the process waits for something outside it
// (two of its threads cannot both wait for each other for long without a deadlock).
inline bool processAsleep(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error);
    bool any = false;
    for (const std::filesystem::directory_iterator end{}; !error && task != end;
         task.increment(error)) {
        if (!detail::asleep(task->path() / "stat")) return false;
        any = true;
    }
    return any && !error;
}

}  // namespace qv::test
