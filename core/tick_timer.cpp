#include "core/tick_timer.h"

#include <utility>

namespace qv {

TickTimer::TickTimer(std::chrono::milliseconds period) : period_(period) {}

TickTimer::~TickTimer() {
    stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads = std::move(ended_);
        if (thread_.joinable()) threads.push_back(std::move(thread_));
    }
    for (auto& thread : threads)
        thread.join();
}

std::vector<std::thread> TickTimer::takeEndedThreads() {
    std::vector<std::thread> joinable;
    std::vector<std::thread> kept;
    for (auto& thread : ended_) {
        if (thread.get_id() == std::this_thread::get_id())
            kept.push_back(std::move(thread));
        else
            joinable.push_back(std::move(thread));
    }
    ended_ = std::move(kept);
    return joinable;
}

void TickTimer::start(std::function<void()> onTick) {
    std::uint64_t number = 0;
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
        number = ++current_;
        if (thread_.joinable()) ended_.push_back(std::move(thread_));
        finished = takeEndedThreads();
    }
    // The earlier runs' threads see that their run has ended; one may still be finishing a tick.
    wake_.notify_all();
    for (auto& thread : finished)
        thread.join();
    const auto first = std::chrono::steady_clock::now() + period_;
    std::lock_guard lock(mutex_);
    // A stop (and a start) may have come meanwhile: then this run has ended already and its
    // thread returns at once, and the thread placed by that start is kept to be joined later.
    if (thread_.joinable()) ended_.push_back(std::move(thread_));
    thread_ = std::thread(&TickTimer::run, this, std::move(onTick), first, number);
}

void TickTimer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        ++current_;  // no thread of the run that ends here ticks again
    }
    wake_.notify_all();
}

void TickTimer::run(std::function<void()> onTick, std::chrono::steady_clock::time_point first,
                    std::uint64_t number) {
    auto due = first;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, due, [&] { return current_ != number; })) return;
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
