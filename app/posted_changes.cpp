#include "app/posted_changes.h"

#include <algorithm>
#include <utility>

namespace qv {

PostedChanges::PostedChanges(std::function<void()> wake, std::function<Clock::time_point()> now)
    : wake_(std::move(wake)), now_(std::move(now)) {}

void PostedChanges::post(std::function<void()> change) {
    std::unique_lock lock(mutex_);
    waiting_.push_back({std::nullopt, std::move(change)});
    afterPlain_ = waiting_.size();
    wakeLocked(lock);
}

void PostedChanges::postValue(Control control, std::function<void()> change) {
    std::unique_lock lock(mutex_);
    const auto from = waiting_.begin() + static_cast<std::ptrdiff_t>(afterPlain_);
    const auto same =
        std::find_if(from, waiting_.end(), [&](const Entry& e) { return e.value == control; });
    if (same != waiting_.end()) {
        // Values of different controls do not depend on each other: the newest one takes the
        // older one's place, and nothing else changes its order.
        same->change = std::move(change);
        return;
    }
    waiting_.push_back({control, std::move(change)});
    // A call is promised for the frame already: the value waits for it.
    if (!timed_) wakeLocked(lock);
}

void PostedChanges::wakeLocked(std::unique_lock<std::mutex>& lock) {
    if (std::exchange(woken_, true)) return;
    lock.unlock();
    wake_();
}

std::optional<PostedChanges::Clock::duration> PostedChanges::run() {
    std::vector<Entry> batch;
    {
        std::lock_guard lock(mutex_);
        woken_ = false;
        timed_ = false;
        if (waiting_.empty()) return std::nullopt;
        const bool onlyValues = afterPlain_ == 0;
        if (onlyValues && valuesShown_) {
            const Clock::time_point now = now_();
            const Clock::time_point due = lastValues_ + kFrame;
            if (now < due) {
                // The view calls again after the wait; a plain change wakes it before.
                timed_ = true;
                return due - now;
            }
        }
        if (std::any_of(waiting_.begin(), waiting_.end(), [](const Entry& e) { return e.value; })) {
            lastValues_ = now_();
            valuesShown_ = true;
        }
        batch.swap(waiting_);
        afterPlain_ = 0;
    }
    // Outside the lock: a change may post more, or run a modal loop that runs this again.
    for (Entry& entry : batch)
        entry.change();
    return std::nullopt;
}

std::size_t PostedChanges::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace qv
