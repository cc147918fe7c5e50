// A tick source driven by hand, so that tests of time-outs need not wait for real seconds.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "core/tick_timer.h"

namespace qv::test {

class ManualTicks final : public TickSource {
  public:
    void start(std::function<void()> onTick) override {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
        ++starts_;
        onTick_ = std::move(onTick);
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    // Delivers n ticks, as the timer thread would, while the source runs.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            std::function<void()> handler;
            {
                std::lock_guard lock(mutex_);
                if (!running_) return;
                handler = onTick_;
            }
            handler();
        }
    }
    bool running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

  private:
    mutable std::mutex mutex_;
    bool running_ = false;
    int starts_ = 0;
    std::function<void()> onTick_;
};

}  // namespace qv::test
