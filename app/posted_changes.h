// The window's changes that other threads hand to the window's thread: one queue, run in firing
// order, with repeated values of one control folded together so that the toolkit sees at most
// one a frame. The toolkit only supplies a way to wake the window's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "app/view.h"

namespace qv {

class PostedChanges {
  public:
    using Clock = std::chrono::steady_clock;
    // About what a person can follow: 40 a second.
    static constexpr std::chrono::milliseconds kFrame{25};

    // wake: has the window's thread call run() soon; called from any thread, and not again
    // while such a call is on its way. now: the clock that paces the frames.
    // When run() gives a wait, the view calls it again once the wait is over.
    explicit PostedChanges(std::function<void()> wake,
                           std::function<Clock::time_point()> now = &Clock::now);
    PostedChanges(const PostedChanges&) = delete;
    PostedChanges& operator=(const PostedChanges&) = delete;

    // Any thread. A change that runs after everything posted before it.
    void post(std::function<void()> change);
    // Any thread. A change that only sets `control`'s value (its position or its text). It
    // takes the place of a value of the same control that still waits with no plain change
    // after it, so that only the newest is shown; values wait for the next frame unless a plain
    // change comes after them.
    void postValue(Control control, std::function<void()> change);

    // The window's thread: runs the waiting changes in order, when they are due. Returns how
    // long to wait before calling again when values wait for their frame.
    std::optional<Clock::duration> run();

    // How many changes wait.
    std::size_t waiting() const;

  private:
    struct Entry {
        std::optional<Control> value;  // the control whose value it sets; none: a plain change
        std::function<void()> change;
    };
    void wakeLocked(std::unique_lock<std::mutex>& lock);

    const std::function<void()> wake_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::vector<Entry> waiting_;
    std::size_t afterPlain_ = 0;  // where the values after the last plain change begin
    bool woken_ = false;          // a wake is on its way
    bool timed_ = false;          // the view calls run() again after a wait that run() gave
    bool valuesShown_ = false;    // values were shown at least once
    Clock::time_point lastValues_{};
};

}  // namespace qv
