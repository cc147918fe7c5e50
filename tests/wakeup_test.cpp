// Waiting for news from other threads (session/wakeup.h), the same rules on every system: the
// build picks the system's primitives, and this test runs on Linux and, under wine, on Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session/wakeup.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = Wakeup::Clock;

// Long enough to tell "at once" from "waited", short enough for a test.
constexpr auto kShortWait = 200ms;
// A bound that only catches a hang.
constexpr auto kHang = 10s;

TEST(Wakeup, ANotificationSentBeforeTheWaitIsNotLostAndIsTakenOnce) {
    Wakeup wakeup;
    wakeup.notify();
    wakeup.notify();  // two before one wait: one notification
    EXPECT_EQ(wakeup.wait(Clock::now() + kHang, nullptr), Wakeup::Result::Notified);
    EXPECT_EQ(wakeup.wait(Clock::now() + kShortWait, nullptr), Wakeup::Result::Deadline);
}

TEST(Wakeup, TheDeadlineEndsTheWaitNotBeforeItIsDue) {
    Wakeup wakeup;
    const auto start = Clock::now();
    EXPECT_EQ(wakeup.wait(start + kShortWait, nullptr), Wakeup::Result::Deadline);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, kShortWait);
    EXPECT_LT(waited, kHang);
    // A deadline already past returns at once.
    EXPECT_EQ(wakeup.wait(start, nullptr), Wakeup::Result::Deadline);
}

TEST(Wakeup, ANotificationFromAnotherThreadEndsAWaitWithoutDeadline) {
    Wakeup wakeup;
    std::thread notifier([&] {
        std::this_thread::sleep_for(50ms);
        wakeup.notify();
    });
    EXPECT_EQ(wakeup.wait(std::nullopt, nullptr), Wakeup::Result::Notified);
    notifier.join();
}

TEST(Wakeup, ARaisedInterruptionEndsEveryWaitFromThenOnAndLeavesTheNotification) {
    Wakeup wakeup;
    Interruption interruption;
    EXPECT_TRUE(interruption.failure().empty());
    EXPECT_EQ(wakeup.wait(Clock::now() + kShortWait, &interruption), Wakeup::Result::Deadline);

    std::thread raiser([&] {
        std::this_thread::sleep_for(50ms);
        interruption.raise();
    });
    EXPECT_EQ(wakeup.wait(std::nullopt, &interruption), Wakeup::Result::Interrupted);
    raiser.join();

    // Raised once, it stays raised, and it wins over a notification that is also there...
    wakeup.notify();
    EXPECT_EQ(wakeup.wait(Clock::now() + kHang, &interruption), Wakeup::Result::Interrupted);
    // ...which a wait that does not watch the interruption still finds.
    EXPECT_EQ(wakeup.wait(Clock::now() + kHang, nullptr), Wakeup::Result::Notified);
}

TEST(Wakeup, WatchingTheConsolesRequestsStillLetsRaiseInterrupt) {
    Wakeup wakeup;
    Interruption interruption(Interruption::Source::TerminationRequests);
    EXPECT_TRUE(interruption.failure().empty()) << interruption.failure();
    EXPECT_EQ(wakeup.wait(Clock::now() + kShortWait, &interruption), Wakeup::Result::Deadline);
    interruption.raise();
    EXPECT_EQ(wakeup.wait(Clock::now() + kHang, &interruption), Wakeup::Result::Interrupted);
}

}  // namespace
}  // namespace qv

// The watch calls back once the interruption is raised, and its end waits for the call; a
// watch that ends unraised never calls.
TEST(InterruptionWatch, CallsOnceWhenRaisedAndNeverWhenEndedUnraised) {
    qv::Interruption raisedLater;
    qv::Wakeup called;
    std::atomic<int> calls{0};
    {
        qv::InterruptionWatch watch(raisedLater, [&] {
            ++calls;
            called.notify();
        });
        raisedLater.raise();
        EXPECT_EQ(called.wait(std::chrono::steady_clock::now() + std::chrono::seconds(10), nullptr),
                  qv::Wakeup::Result::Notified);
    }
    EXPECT_EQ(calls.load(), 1);

    qv::Interruption neverRaised;
    {
        qv::InterruptionWatch watch(neverRaised, [&] { ++calls; });
    }
    neverRaised.raise();
    EXPECT_EQ(calls.load(), 1);
}
