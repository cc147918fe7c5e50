// The periodic tick that drives time-outs. TickSource is what the upload sequencer is handed:
// the real TickTimer in the programs, a hand-driven source in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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
// The thread is joined where no handler can be waiting: at the next start and at destruction.
class TickTimer final : public TickSource {
  public:
    explicit TickTimer(std::chrono::milliseconds period = kTickPeriod);
    ~TickTimer() override;
    TickTimer(const TickTimer&) = delete;
    TickTimer& operator=(const TickTimer&) = delete;

    void start(std::function<void()> onTick) override;
    void stop() override;

  private:
    void run(std::function<void()> onTick, std::chrono::steady_clock::time_point first);

    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace qv
