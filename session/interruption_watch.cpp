// The interruption watched on a thread of its own, for the front ends' runs.
#include <exception>
#include <utility>

#include "session/wakeup.h"

namespace qv {

InterruptionWatch::InterruptionWatch(const Interruption& interruption,
                                     std::function<void()> onInterrupt)
    : thread_([this, &interruption, onInterrupt = std::move(onInterrupt)] {
          try {
              if (stop_.wait(std::nullopt, &interruption) != Wakeup::Result::Interrupted) return;
          } catch (const std::exception&) {
              // The waiting threads still see the interruption when they next wait.
              return;
          }
          onInterrupt();
      }) {}

InterruptionWatch::~InterruptionWatch() {
    stop_.notify();
    thread_.join();
}

}  // namespace qv
