// Waiting for news from other threads, with a deadline, and with a way to be interrupted from
// outside (Ctrl+C, a request to terminate). The system's own primitives live in the
// implementation file that the build picks for the system.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qv {

// A request to abandon waiting. Made with Source::TerminationRequests, it watches the
// console's termination requests (on Linux SIGINT, SIGTERM and SIGQUIT, taken from every thread
// made after it and never delivered as signals while it lives; on Windows Ctrl+C, Ctrl+Break
// and the console closed). Made with Source::HangUp, it watches the terminal going away (on
// Linux SIGHUP, taken the same way; Windows has no such request apart from the console's
// closing, which is a termination request). A signal that the program was started with ignored
// (a background job's SIGINT, nohup's SIGHUP) stays ignored and is not watched. raise()
// interrupts in every case.
class Interruption {
  public:
    enum class Source { RaiseOnly, TerminationRequests, HangUp };

    explicit Interruption(Source source = Source::RaiseOnly);
    // Stops watching; requests that came meanwhile are taken and forgotten.
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Empty when everything asked for is watched; else why the termination requests cannot be
    // watched (raise() still works).
    const std::string& failure() const;
    // Interrupts every wait on this interruption from now on. Safe from any thread.
    void raise();

    struct Impl;
    Impl& impl() const { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// One waiting thread, any number of notifying threads. A notification sent while nobody waits
// is not lost: the next wait returns at once.
class Wakeup {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Result { Notified, Deadline, Interrupted };

    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Safe from any thread; never blocks.
    void notify();
    // Returns once notified, when the deadline (if any) has passed, or when the interruption
    // (if any) has been raised.
    Result wait(std::optional<Clock::time_point> deadline, const Interruption* interruption);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Calls onInterrupt once, on a thread of its own, if the interruption is raised while the watch
// lives. Its end stops the thread and waits for it (and so for a call under way).
class InterruptionWatch {
  public:
    InterruptionWatch(const Interruption& interruption, std::function<void()> onInterrupt);
    ~InterruptionWatch();
    InterruptionWatch(const InterruptionWatch&) = delete;
    InterruptionWatch& operator=(const InterruptionWatch&) = delete;

  private:
    Wakeup stop_;
    std::thread thread_;  // last: it starts once stop_ exists
};

}  // namespace qv
