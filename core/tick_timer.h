// The periodic tick that drives time-outs. TickSource is what the upload sequencer is handed:
// the real TickTimer in the programs, a hand-driven source in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

class TickSource {
  public:
    virtual ~TickSource() = default;
    // Begins ticking: onTick runs once a period, the first time one period after this call.
    // Starting a source that is already running changes nothing (its phase is kept).
    virtual void start(std::function<void()> onTick) = 0;
    // Ends ticking without waiting for anything, so it may be called from inside onTick and
    // while the caller holds its own locks. A tick that has already begun may still finish;
    // an owner that must handle no tick after stopping checks its own mark under its own lock.
    virtual void stop() = 0;
};

// The upload's tick period in the programs.
inline constexpr std::chrono::milliseconds kTickPeriod{1000};

// Ticks on a thread of its own at a fixed rate (ticks do not drift with handling time).
//
// Every start begins a new run with a number of its own, and a thread ticks only while the run
// it was started for is the current one: stop ends the current run, so a thread of an earlier
// run can never take a later run's start for its own and tick on. The thread of an ended run is
// joined where no handler can be waiting: at the next start (which waits for a tick of the old
// run that is still being handled) and at destruction. A start from inside a handler leaves its
// own thread to be joined later. The timer is never destroyed from inside its own handler.
class TickTimer final : public TickSource {
  public:
    explicit TickTimer(std::chrono::milliseconds period = kTickPeriod);
    ~TickTimer() override;
    TickTimer(const TickTimer&) = delete;
    TickTimer& operator=(const TickTimer&) = delete;

    void start(std::function<void()> onTick) override;
    void stop() override;

  private:
    void run(std::function<void()> onTick, std::chrono::steady_clock::time_point first,
             std::uint64_t number);
    // Takes the threads of ended runs that the calling thread may join (all but its own).
    std::vector<std::thread> takeEndedThreads();

    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t current_ = 0;  // the number of the current run
    bool running_ = false;       // whether the current run ticks
    std::thread thread_;         // the thread of the latest run
    std::vector<std::thread> ended_;
};

}  // namespace qv
