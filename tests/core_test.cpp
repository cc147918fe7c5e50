#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "core/data_value.h"
#include "core/guarded.h"
#include "core/hex.h"
#include "core/mask.h"
#include "core/text1251.h"
#include "core/tick_timer.h"
#include "core/unique_handle.h"
#include "support/wait.h"

namespace qv {
namespace {

using std::string_literals::operator""s;

// A handle whose closes are counted on the object it names; one marked `dead` holds nothing,
// like INVALID_HANDLE_VALUE beside null.
struct Counted {
    int closes = 0;
    bool dead = false;
};
struct CountedTraits {
    using Value = Counted*;
    static Counted* none() { return nullptr; }
    // Two values count as empty, null and a dead object, so the handle has to ask this instead of
    // comparing with none().
    static bool holds(Counted* p) { return p != nullptr && !p->dead; }
    // Counts instead of setting a flag, so a double close shows up as 2.
    static void close(Counted* p) { ++p->closes; }
};
using CountedHandle = UniqueHandle<CountedTraits>;

TEST(UniqueHandleTest, EveryValueHeldIsClosedExactlyOnceAndNothingElseIs) {
    const struct {
        const char* name;
        // Gets both objects even when it uses one; the unused one must then end with no closes.
        std::function<void(Counted& a, Counted& b)> use;
        int closesOfA;
        int closesOfB;
    } cases[] = {
        {"closed with its owner", [](Counted& a, Counted&) { CountedHandle h(&a); }, 1, 0},
        {"moved: closed by the new owner only",
         [](Counted& a, Counted&) {
             CountedHandle h(&a);
             CountedHandle g(std::move(h));
             EXPECT_FALSE(h);  // NOLINT(bugprone-use-after-move): moved from holds nothing
             EXPECT_EQ(g.get(), &a);
         },
         1, 0},
        {"move-assigned: the target's own value closed at once",
         [](Counted& a, Counted& b) {
             CountedHandle h(&a);
             CountedHandle g(&b);
             g = std::move(h);
             // Checked while both handles are still alive: b is closed by the assignment itself,
             // whereas a waits for g to go out of scope, which gives the final 1 and 1.
             EXPECT_EQ(b.closes, 1);
             EXPECT_EQ(a.closes, 0);
         },
         1, 1},
        {"moved onto itself: kept",
         [](Counted& a, Counted&) {
             CountedHandle h(&a);
             // Moving through a second name reaches the same object without a literal self-move,
             // which compilers may warn about.
             CountedHandle& same = h;
             h = std::move(same);
             EXPECT_EQ(a.closes, 0);
             EXPECT_EQ(h.get(), &a);
         },
         1, 0},
        {"reset to another value",
         [](Counted& a, Counted& b) {
             CountedHandle h(&a);
             h.reset(&b);
             EXPECT_EQ(a.closes, 1);
             EXPECT_EQ(b.closes, 0);
         },
         1, 1},
        {"reset twice: closed once",
         [](Counted& a, Counted&) {
             CountedHandle h(&a);
             h.reset();
             // The first reset must leave the handle empty, or this one would raise the count to
             // 2.
             h.reset();
         },
         1, 0},
        {"released: the caller closes it",
         [](Counted& a, Counted&) {
             CountedHandle h(&a);
             EXPECT_EQ(h.release(), &a);
             EXPECT_FALSE(h);
         },
         0, 0},
        {"a value that holds nothing is kept as none and never closed",
         [](Counted& a, Counted& b) {
             a.dead = true;
             CountedHandle h(&a);
             EXPECT_FALSE(h);
             EXPECT_EQ(h.get(), nullptr);
             // The live b is taken, then the reset to the dead a closes b and stores none. Hence 0
             // closes for a and 1 for b.
             h.reset(&b);
             h.reset(&a);
             EXPECT_EQ(h.get(), nullptr);
         },
         0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each case, so the counts start at zero. They outlive the handles,
        // which are locals of the case's function.
        Counted a;
        Counted b;
        c.use(a, b);
        // Read after the function has returned, so closes made by the handles' destructors are
        // included.
        EXPECT_EQ(a.closes, c.closesOfA);
        EXPECT_EQ(b.closes, c.closesOfB);
    }
}

// Text is true whatever it says, even "" and "0", and so is a value built from nothing.
TEST(DataValueTest, TruthIsFalseOnlyForIntegerZero) {
    const struct {
        DataValue value;
        bool truth;
    } cases[] = {
        {DataValue(0), false},  {DataValue(1), true},
        {DataValue(-1), true},  {DataValue(), true},
        {DataValue(""), true},  {DataValue("0"), true},
        {DataValue("x"), true}, {DataValue(std::numeric_limits<std::int32_t>::min()), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.truth(), c.truth) << c.value.text();
}

TEST(DataValueTest, TextRule) {
    EXPECT_EQ(DataValue().text(), "");
    EXPECT_EQ(DataValue(0).text(), "0");
    EXPECT_EQ(DataValue(-42).text(), "-42");
    EXPECT_EQ(DataValue(std::numeric_limits<std::int32_t>::min()).text(), "-2147483648");
    EXPECT_EQ(DataValue("a\0b"s).text(), "a\0b"s);  // bytes pass whole, NUL included
}

// An optional sign and the digits after it are read up to the first other character, so "12G4"
// gives 12. No digits gives 0, and a number out of range stops at the nearest 32-bit limit instead
// of wrapping.
TEST(DataValueTest, IntegerRule) {
    const struct {
        DataValue value;
        std::int32_t expected;
    } cases[] = {
        {DataValue(), 0},
        {DataValue(-7), -7},
        {DataValue("123"), 123},
        {DataValue("12G4"), 12},
        {DataValue("-15x"), -15},
        {DataValue("+8"), 8},
        {DataValue("abc"), 0},
        {DataValue(""), 0},
        {DataValue("-"), 0},
        {DataValue(" 5"), 0},  // no leading blanks are skipped
        {DataValue("2147483647"), 2147483647},
        {DataValue("-2147483648"), std::numeric_limits<std::int32_t>::min()},
        {DataValue("99999999999999999999"), std::numeric_limits<std::int32_t>::max()},
        {DataValue("-99999999999999999999"), std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.toInt(), c.expected) << c.value.text();
}

TEST(HexTest, TwoUpperCaseDigitsPerByteHighNibbleFirst) {
    EXPECT_EQ(toHex(""), "");
    EXPECT_EQ(toHex("\x61\x61\x46\x5A"), "6161465A");
    // The s suffix keeps all four bytes; as a plain C string this would end at its leading NUL.
    // The byte 0x0F must keep its zero and give "0F".
    EXPECT_EQ(toHex("\x00\x0F\xF0\xFF"s), "000FF0FF");
    EXPECT_EQ(toHex("\r\n"), "0D0A");
}

TEST(TextTest, Windows1251RoundTripsOurTexts) {
    const std::string texts[] = {
        "Устройство: %1   Текущая версия ПО: %2",
        "На этом порту устройств не найдено.",
        "Сбросте настройки по умолчанию! Ёё №",
    };
    for (const auto& utf8 : texts) {
        const std::string single = utf8ToCp1251(utf8);
        // Cyrillic letters take two bytes in UTF-8 and one in Windows-1251, so the converted text
        // must be shorter.
        EXPECT_LT(single.size(), utf8.size());
        EXPECT_EQ(cp1251ToUtf8(single), utf8);
    }
    EXPECT_EQ(utf8ToCp1251("Я"), "\xDF");
    EXPECT_EQ(cp1251ToUtf8("\x98"), "\xEF\xBF\xBD");                   // the unassigned byte
    // The euro sign has a place in the code page, 0x88. The emoji has none, and its four bytes
    // give a single question mark.
    EXPECT_EQ(utf8ToCp1251("\xE2\x82\xAC\xF0\x9F\x98\x80"), "\x88?");  // euro sign, emoji
}

TEST(TextTest, EveryByteMapsToOneCharacterAndBack) {
    for (int b = 0; b < 256; ++b) {
        // This byte decodes to the replacement character, so it cannot come back as itself.
        if (b == 0x98) continue;
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(utf8ToCp1251(cp1251ToUtf8(one)), one) << b;
    }
}

// A star stands for any run, even an empty one, a question mark for one character and # for one
// digit. "abcbc" against "*bc" needs the star to try again: stopping at the first "bc" would leave
// two characters over, so it must take "abc".
TEST(MaskTest, WholeTextMatchIgnoringCase) {
    const struct {
        const char* text;
        const char* mask;
        bool matches;
    } cases[] = {
        {"QUORVALINDA", "QUORVALINDA", true},
        {"quorValinda", "QUORVALINDA", true},
        {"QUORVALINDAX", "QUORVALINDA", false},
        {"QUORVALIND", "QUORVALINDA", false},
        {"", "QUORVALINDA", false},
        {"", "", true},
        {"abc", "a*", true},
        {"abc", "*c", true},
        {"abc", "a?c", true},
        {"a1c", "a#c", true},
        {"abc", "a#c", false},
        {"abcbc", "*bc", true},
        {"ab", "a*b*", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maskMatches(c.text, c.mask), c.matches) << c.text << " ~ " << c.mask;
    }
    EXPECT_TRUE(equalsIgnoringCase("807e465a", "807E465A"));
    EXPECT_FALSE(equalsIgnoringCase("807E", "807E465A"));
    // Here a star is an ordinary character, not a mask.
    EXPECT_FALSE(equalsIgnoringCase("*", "A"));
}

// The real timer, on a short period: ticks come, stop from inside a handler returns at once,
// and no handler begins after stop.
TEST(TickTimerTest, TicksStopFromInsideAHandlerAndNoTickAfterStop) {
    TickTimer timer(std::chrono::milliseconds(20));
    std::atomic<int> ticks{0};
    std::atomic<bool> stopped{false};
    timer.start([&] {
        if (++ticks == 3) {
            timer.stop();  // must not join its own thread
            stopped = true;
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return stopped.load(); }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ticks.load(), 3);

    // A stopped timer starts again, with a new first tick one period later.
    timer.start([&] { ++ticks; });
    EXPECT_TRUE(test::waitUntil([&] { return ticks.load() >= 4; }, std::chrono::seconds(10)));
}

TEST(TickTimerTest, StartingARunningTimerChangesNothing) {
    // An hour's period means no tick falls due during the test, so neither count may move.
    TickTimer timer(std::chrono::hours(1));
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    timer.start([&] { ++first; });
    timer.start([&] { ++second; });  // ignored: the first handler stays
    timer.stop();
    EXPECT_EQ(first + second, 0);
}

// Restarting soon after a stop, over and over: a thread of an earlier run must never take the
// new run's start for its own, or it ticks on and the start that joins it never returns. Each
// case runs on a thread of its own, so that a hang fails the case instead of the whole program.
struct RestartCase {
    const char* name;
    std::chrono::milliseconds period;
    bool stopInsideHandler;  // each run stops itself at its first tick
};

TEST(TickTimerTest, StopThenStartAgainNeverHangs) {
    const RestartCase cases[] = {
        {"stopped from outside while waiting for its first tick", std::chrono::hours(1), false},
        {"stopped from outside while ticking", std::chrono::milliseconds(1), false},
        {"stopped from inside its handler", std::chrono::milliseconds(1), true},
    };
    constexpr int kRounds = 200;
    for (const auto& c : cases) {
        struct Probe {
            std::mutex mutex;
            std::condition_variable changed;
            int rounds = 0;
            bool done = false;
        };
        const auto probe = std::make_shared<Probe>();
        // Left behind (detached) if it hangs: the case fails, and the other cases still run.
        std::thread([probe, c] {
            TickTimer timer(c.period);
            for (int round = 0; round < kRounds; ++round) {
                if (c.stopInsideHandler) {
                    std::atomic<bool> ticked{false};
                    timer.start([&] {
                        timer.stop();
                        ticked = true;
                    });
                    test::waitUntil([&] { return ticked.load(); }, std::chrono::hours(1));
                } else {
                    timer.start([] {});
                    timer.stop();
                }
                std::lock_guard lock(probe->mutex);
                ++probe->rounds;
            }
            std::lock_guard lock(probe->mutex);
            probe->done = true;
            probe->changed.notify_all();
        }).detach();
        std::unique_lock lock(probe->mutex);
        EXPECT_TRUE(test::waitUntil(
            probe->changed, lock, [&] { return probe->done; }, std::chrono::seconds(20)))
            << c.name << ": hung after " << probe->rounds << " of " << kRounds << " rounds";
    }
}

}  // namespace
}  // namespace qv
