#include "cli/output/output.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace qv::flash {

Output::Output(std::vector<std::unique_ptr<Sink>> sinks)
    : sinks_(std::move(sinks)), thread_([this] { writer(); }) {}

Output::~Output() {
    {
        // Set under the lock, so the writer cannot test stopping_, miss the notification and then
        // sleep for good.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void Output::post(std::string port, Event event) {
    {
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<event::Progress>(event)) {
            // The newest count replaces an unsent one of the same port, unless another event of
            // the port came after it.
            for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
                // Searches from the newest entry back, past other ports and this port's wire
                // lines. With "A: 5 pages, B: opened, A: wire" queued, A's count of 6 replaces the
                // 5 in place. Any other event of A ends the search, so a count never moves ahead
                // of it.
                if (it->first != port || std::holds_alternative<event::Wire>(it->second)) continue;
                if (std::holds_alternative<event::Progress>(it->second)) {
                    it->second = std::move(event);
                    // No wake-up is needed: the entry replaced was still queued, and the writer
                    // looks at the queue before it sleeps.
                    return;
                }
                break;
            }
        } else if (std::holds_alternative<event::Wire>(event)) {
            if (traceWaiting_ >= kTraceBacklog) {
                ++traceDropped_;
                return;
            }
            // The first wire line that fits again is preceded by the count of those lost, which
            // marks the gap where it occurred. The count covers all ports, although it is posted
            // under this one.
            if (traceDropped_ > 0) {
                queue_.emplace_back(port, event::TraceDropped{traceDropped_});
                traceDropped_ = 0;
            }
            ++traceWaiting_;
        }
        queue_.emplace_back(std::move(port), std::move(event));
    }
    cv_.notify_one();
}

bool Output::idle() const {
    // busy_ covers a batch that has left the queue but is still being shown; an empty queue alone
    // would report it as written too early.
    return queue_.empty() && !busy_ && !redrawDue_ && traceDropped_ == 0;
}

Output::Drain Output::drain(const Interruption* interruption, Clock::duration grace) {
    std::optional<Clock::time_point> deadline;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (idle()) return deadline ? Drain::Interrupted : Drain::Written;
            // Raised before the writer is woken, so that its next idle check sees someone waiting
            // and notifies idle_.
            ++drainers_;
        }
        cv_.notify_one();
        // Once the deadline is set the interruption is no longer passed, since it is already
        // raised and could end every wait at once. Later wake-ups do not extend the deadline.
        const auto woken = idle_.wait(deadline, deadline ? nullptr : interruption);
        {
            std::lock_guard lock(mutex_);
            --drainers_;
        }
        switch (woken) {
            case Wakeup::Result::Interrupted:
                deadline = Clock::now() + grace;
                break;
            case Wakeup::Result::Deadline:
                return Drain::Stuck;
            case Wakeup::Result::Notified:
                break;
        }
    }
}

void Output::writer() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Reports drops that no later wire line has announced. Without this idle() would stay
        // false and a drain could not finish.
        if (queue_.empty() && traceDropped_ > 0) {
            queue_.emplace_back(std::string(), event::TraceDropped{traceDropped_});
            traceDropped_ = 0;
        }
        if (!queue_.empty()) {
            auto batch = std::move(queue_);
            queue_.clear();
            // Only lines in the queue count against the backlog, not those of the batch now being
            // written.
            traceWaiting_ = 0;
            busy_ = true;
            lock.unlock();
            for (const auto& [port, event] : batch)
                for (auto& sink : sinks_)
                    sink->show(port, event);
            lock.lock();
            busy_ = false;
            continue;
        }
        std::optional<Clock::time_point> next;
        for (const auto& sink : sinks_) {
            // Runs with mutex_ held, so a redrawAt() that called post() would deadlock.
            const auto at = sink->redrawAt();
            if (at && (!next || *at < *next)) next = at;
        }
        const auto now = Clock::now();
        // A pending redraw keeps idle() false, so the last state of a live line is drawn before a
        // drain or the destructor completes.
        redrawDue_ = next.has_value();
        if (next && *next <= now) {
            busy_ = true;
            lock.unlock();
            for (auto& sink : sinks_)
                if (const auto at = sink->redrawAt(); at && *at <= now) sink->redraw(now);
            lock.lock();
            busy_ = false;
            continue;
        }
        if (idle()) {
            if (stopping_) return;
            // Only a drain waits for this: an upload's every page would otherwise cost a write.
            if (drainers_ > 0) idle_.notify();
        }
        if (next) {
            cv_.wait_until(lock, *next);
        } else {
            cv_.wait(lock);
        }
    }
}

}  // namespace qv::flash
