// The window's queue of changes from other threads: firing order, values folded only where no
// plain change lies between, values paced to a frame on an injected clock, and the window's
// thread woken once for a burst; and when the hidden CRC edit, whose text changes every image
// byte, asks for a refresh.
#include <gtest/gtest.h>

#include <sstream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/crc_edit_refresh.h"
#include "app/posted_changes.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = PostedChanges::Clock;

// A clock that moves only when told.
struct ManualClock {
    Clock::time_point now = Clock::time_point{} + 1h;
    std::function<Clock::time_point()> source() {
        return [this] { return now; };
    }
};

struct Post {
    bool value;  // else a plain change
    Control control;
    std::string name;
};

// The posts, all made before the window's thread runs, and what that run applies in order.
struct FoldCase {
    const char* name;
    std::vector<Post> posts;
    std::vector<std::string> applied;
};

TEST(PostedChanges, ValuesFoldOnlyWhereNoPlainChangeLiesBetween) {
    const auto bar = Control::progressBar;
    const auto crc = Control::crcEdit;
    const auto ok = Control::okButton;
    const std::vector<FoldCase> cases = {
        {"plain changes keep every one", {{false, ok, "a"}, {false, ok, "b"}}, {"a", "b"}},
        {"the newest value of a control",
         {{true, bar, "1"}, {true, bar, "2"}, {true, bar, "3"}},
         {"3"}},
        {"values of two controls each keep their place",
         {{true, bar, "p1"}, {true, crc, "c1"}, {true, bar, "p2"}, {true, crc, "c2"}},
         {"p2", "c2"}},
        {"a plain change between values of one control keeps both",
         {{true, bar, "1"}, {false, ok, "hide"}, {true, bar, "2"}},
         {"1", "hide", "2"}},
        {"values after the plain change fold among themselves",
         {{true, bar, "1"}, {false, ok, "hide"}, {true, bar, "2"}, {true, bar, "3"}},
         {"1", "hide", "3"}},
        {"the value before a plain change is the newest before it",
         {{true, bar, "1"}, {true, bar, "2"}, {false, ok, "show"}, {false, ok, "hide"}},
         {"2", "show", "hide"}},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        int wakes = 0;
        PostedChanges queue([&] { ++wakes; }, clock.source());
        std::vector<std::string> applied;
        for (const Post& p : c.posts) {
            auto change = [&applied, name = p.name] { applied.push_back(name); };
            if (p.value)
                queue.postValue(p.control, change);
            else
                queue.post(change);
        }
        EXPECT_EQ(wakes, 1) << "one wake for what waits";
        EXPECT_FALSE(queue.run().has_value());
        EXPECT_EQ(applied, c.applied);
        EXPECT_EQ(queue.waiting(), 0u);
    }
}

TEST(PostedChanges, ValuesWaitForTheirFrameAndAPlainChangeTakesThemAlong) {
    ManualClock clock;
    int wakes = 0;
    PostedChanges queue([&] { ++wakes; }, clock.source());
    std::vector<int> shown;
    const auto value = [&](int v) {
        queue.postValue(Control::progressBar, [&shown, v] { shown.push_back(v); });
    };

    value(1);  // the first value is shown at once
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(queue.run().has_value());
    EXPECT_EQ(shown, std::vector<int>{1});

    clock.now += 5ms;
    value(2);
    EXPECT_EQ(wakes, 2);
    const auto wait = queue.run();
    ASSERT_TRUE(wait.has_value()) << "5 ms after the last: too early";
    EXPECT_EQ(*wait, PostedChanges::kFrame - 5ms);
    EXPECT_EQ(shown, std::vector<int>{1});
    // A thousand more within the frame: the view is called back anyway, nobody is woken.
    for (int i = 3; i < 1003; ++i)
        value(i);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(queue.waiting(), 1u);

    clock.now += *wait;
    EXPECT_FALSE(queue.run().has_value());
    EXPECT_EQ(shown, (std::vector<int>{1, 1002}));

    // Within the next frame a plain change comes: it wakes the window, and the value before it
    // is shown with it, in order.
    clock.now += 1ms;
    value(2000);
    ASSERT_TRUE(queue.run().has_value());
    queue.post([&] { shown.push_back(-1); });
    EXPECT_EQ(wakes, 4);
    EXPECT_FALSE(queue.run().has_value());
    EXPECT_EQ(shown, (std::vector<int>{1, 1002, 2000, -1}));
}

// Another thread posts a burst while the window's thread runs the queue whenever woken or
// called back, the clock moving a frame each time it is asked to wait. The window's thread
// sees every plain change in order, each after the values posted before it, and the last value.
TEST(PostedChanges, ABurstFromAnotherThreadKeepsTheOrderAndEndsWithTheLastValue) {
    ManualClock clock;
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    PostedChanges queue(
        [&] {
            std::lock_guard lock(mutex);
            wake = true;
            woken.notify_one();
        },
        [&] {
            std::lock_guard lock(mutex);
            return clock.now;
        });
    constexpr int kValues = 20000;
    int position = 0;          // the window's thread only
    std::vector<int> atPlain;  // the position each plain change found
    std::atomic<bool> done{false};
    std::thread firing([&] {
        for (int i = 1; i <= kValues; ++i) {
            queue.postValue(Control::progressBar, [&position, i] { position = i; });
            if (i % 1000 == 0) queue.post([&, i] { atPlain.push_back(position == i ? i : -i); });
        }
        done = true;
    });
    int runs = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            woken.wait_for(lock, 50ms, [&] { return wake; });
            wake = false;
        }
        ++runs;
        while (const auto wait = queue.run()) {
            std::lock_guard lock(mutex);
            clock.now += *wait;
        }
        if (done && queue.waiting() == 0 && position == kValues) break;
    }
    firing.join();
    ASSERT_EQ(atPlain.size(), static_cast<std::size_t>(kValues / 1000));
    for (std::size_t k = 0; k < atPlain.size(); ++k)
        EXPECT_EQ(atPlain[k], static_cast<int>((k + 1) * 1000));
    EXPECT_EQ(position, kValues);
}

// A script of what happens to the CRC edit: "S256" 256 texts stored, "O" another change of the
// window, "T" a waiting refresh runs. Each refresh asked for is written as the step that asked.
struct RefreshCase {
    const char* name;
    const char* script;
    std::vector<std::string> asked;
};

TEST(CrcEditRefresh, AsksOnceAPageOrBeforeAnotherChangeAndNeverWhileOneWaits) {
    const std::vector<RefreshCase> cases = {
        {"a page's texts", "S255 S1 T S256", {"S1", "S256"}},
        {"nothing more while one waits", "S600 O S300", {"S600"}},
        {"another change takes an unshown text along", "S10 O T O", {"O"}},
        {"nothing unshown, nothing asked", "O S256 T O", {"S256"}},
        // The click's own changes come while the reader stores the second page's texts: the
        // rest of that page is taken before its progress, and then pages line up again.
        {"the click takes a part of the next page",
         "S256 T S100 O T S156 O T S256 O",
         {"S256", "O", "O", "S256"}},
    };
    for (const RefreshCase& c : cases) {
        SCOPED_TRACE(c.name);
        CrcEditRefresh refresh;
        std::vector<std::string> asked;
        std::istringstream steps(c.script);
        for (std::string step; steps >> step;) {
            bool ask = false;
            if (step == "O") {
                ask = refresh.beforeOtherChange();
            } else if (step == "T") {
                refresh.taking();
            } else {
                for (int i = std::stoi(step.substr(1)); i > 0; --i)
                    ask = refresh.stored() || ask;
            }
            if (ask) asked.push_back(step);
        }
        EXPECT_EQ(asked, c.asked);
    }
}

}  // namespace
}  // namespace qv
