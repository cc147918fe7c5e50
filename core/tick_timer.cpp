#include "core/tick_timer.h"

#include <utility>

namespace qv {

TickTimer::TickTimer(std::chrono::milliseconds period) : period_(period) {}

TickTimer::~TickTimer() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void TickTimer::start(std::function<void()> onTick) {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
        finished = std::move(thread_);
    }
    // The previous thread was told to stop; it may still be finishing its last tick.
    if (finished.joinable()) finished.join();
    const auto first = std::chrono::steady_clock::now() + period_;
    std::lock_guard lock(mutex_);
    thread_ = std::thread(&TickTimer::run, this, std::move(onTick), first);
}

void TickTimer::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
}

void TickTimer::run(std::function<void()> onTick, std::chrono::steady_clock::time_point first) {
    auto due = first;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, due, [this] { return !running_; })) return;
        }
        onTick();
        due += period_;
        // A handler that ran longer than a period does not make up for the missed ticks.
        const auto now = std::chrono::steady_clock::now();
        while (due <= now)
            due += period_;
    }
}

}  // namespace qv
