// The one way a test waits: until a condition holds, with a deadline. Where a condition variable
// guards the state, the test waits on it and is woken by the change itself; only where nothing
// can be waited on (another process, a file, the kernel's view of a line) does the helper look
// again, and that look lives here alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::test {

inline constexpr std::chrono::milliseconds kWaitLimit{20000};

// Waits on `changed` (notified under `mutex` whenever the state that `done` reads changes)
// until `done()` holds; false when it does not within `deadline`. `lock` is held while `done`
// runs and on return.
template <class Done>
bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Done done,
               std::chrono::milliseconds deadline = kWaitLimit) {
    return changed.wait_for(lock, deadline, done);
}

// Waits until `done()` holds, for state that nothing notifies of (another process, a file, the
// kernel's view of a thread or a line); false when it does not within `deadline`. Looks again
// every `look` (longer where one look is costly, such as running a program).
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds deadline = kWaitLimit,
               std::chrono::milliseconds look = std::chrono::milliseconds(1)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(look);
    }
    return true;
}

}  // namespace qv::test
