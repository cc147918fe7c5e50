// The rules by which the session hears the reply to "VERS" and lets the line settle before the
// first page, fed arrivals and moments of the test's own: no line, no clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/reply.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An hour past the clock's epoch, so a moment before t0, such as the settle case at -5000ms, still
// lies after the epoch and no moment used here equals a default-constructed time_point.
const Clock::time_point t0 = Clock::time_point{} + 1h;

struct Arrival {
    std::string bytes;
    std::chrono::milliseconds at;  // after the first
};

struct GatherCase {
    const char* name;
    // In order of time and never empty: the test reads arrivals.back(), which is undefined on an
    // empty vector.
    std::vector<Arrival> arrivals;
    std::string reply;  // what the identification is handed
    // True once the reply opens with the word and its space, in any letter case.
    bool recognised;
    std::chrono::milliseconds quiet;  // the quiet needed after the last arrival
};

class ReplyGatheringRule : public testing::TestWithParam<GatherCase> {};

TEST_P(ReplyGatheringRule, JudgesTheReplyByWhatItSays) {
    const GatherCase& c = GetParam();
    ReplyGathering gathering("VERS", "QUORVALINDA");
    std::string all;
    for (const Arrival& a : c.arrivals) {
        gathering.add(a.bytes, t0 + a.at);
        all += a.bytes;
    }
    // text() keeps every byte, the echo included, while reply() leaves the echo out. In
    // EchoCutByTicks, "VE", "RSQUORVA" and "LINDA KVD5 2.7" make 24 bytes of text and a 20-byte
    // reply.
    EXPECT_EQ(gathering.text(), all);
    EXPECT_EQ(gathering.reply(), c.reply);
    EXPECT_EQ(gathering.recognised(), c.recognised);
    // Asked at the moment of the last arrival, so the expected value is what remains from then on,
    // not a wait counted from t0.
    EXPECT_EQ(gathering.quietNeeded(t0 + c.arrivals.back().at), c.quiet);
    gathering.clear();
    EXPECT_TRUE(gathering.empty());
    EXPECT_EQ(gathering.reply(), "");
}

const std::string kReply = "QUORVALINDA KVD5 2.7";

// While the bytes may still grow into an echo's reply or into "QUORVALINDA ", the quiet needed is
// what is left of kOpeningWait since the first arrival: at 600ms, 400ms remain, and at 1200ms
// nothing does, so kReplyQuiet applies. Bytes that rule the opening out, such as "x", "vers" or a
// line end straight after the word, get kReplyQuiet at once. A reply may open a later arrival, as
// after "\r\n", but not the middle of one. The garbage string is given its length of 4, because
// its zero byte would otherwise end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyGatheringRule,
    testing::Values(
        GatherCase{"WholeInOneArrival", {{kReply, 0ms}}, kReply, true, kReplyQuiet},
        GatherCase{"EchoInTheSameArrival", {{"VERS" + kReply, 0ms}}, kReply, true, kReplyQuiet},
        GatherCase{"EchoThenTheReply", {{"VERS", 0ms}, {kReply, 15ms}}, kReply, true, kReplyQuiet},
        GatherCase{"EchoAloneAwaitsTheReply", {{"VERS", 0ms}}, "VERS", false, kOpeningWait},
        GatherCase{"EchoCutByTicks",
                   {{"VE", 0ms}, {"RSQUORVA", 16ms}, {"LINDA KVD5 2.7", 32ms}},
                   kReply,
                   true,
                   kReplyQuiet},
        GatherCase{"CutInsideTheWordAwaitsTheRest", {{"Q", 0ms}}, "Q", false, kOpeningWait},
        GatherCase{"CutInsideTheWordThenTheRest",
                   {{"Q", 0ms}, {"UORVALINDA KVD5 2.7", 32ms}},
                   kReply,
                   true,
                   kReplyQuiet},
        GatherCase{"TheWaitCountsFromTheFirstByte",
                   {{"QUORVA", 0ms}, {"LIN", 600ms}},
                   "QUORVALIN",
                   false,
                   400ms},
        GatherCase{"PastTheWaitOnlyTheQuiet",
                   {{"QUORVA", 0ms}, {"LIN", 1200ms}},
                   "QUORVALIN",
                   false,
                   kReplyQuiet},
        GatherCase{"LetterCaseIgnored",
                   {{"quorValinda kvd5 2.7", 0ms}},
                   "quorValinda kvd5 2.7",
                   true,
                   kReplyQuiet},
        GatherCase{"TheWordWithoutItsSpaceAwaitsIt",
                   {{"QUORVALINDA", 0ms}},
                   "QUORVALINDA",
                   false,
                   kOpeningWait},
        GatherCase{"TheWordAndALineEndOpenNothing",
                   {{"QUORVALINDA\r\n", 0ms}},
                   "QUORVALINDA\r\n",
                   false,
                   kReplyQuiet},
        GatherCase{"BytesBeforeTheReplyInAnArrivalOfTheirOwn",
                   {{"\r\n", 0ms}, {kReply, 10ms}},
                   kReply,
                   true,
                   kReplyQuiet},
        GatherCase{"BytesBeforeTheReplyInItsArrivalAreNoEcho",
                   {{"x" + kReply, 0ms}},
                   "x" + kReply,
                   false,
                   kReplyQuiet},
        GatherCase{"AnEchoInLowerCaseIsNoEcho",
                   {{"vers" + kReply, 0ms}},
                   "vers" + kReply,
                   false,
                   kReplyQuiet},
        GatherCase{"ALineEndWithinTheQuietIsPartOfTheReply",
                   {{kReply, 0ms}, {"\r\n", 30ms}},
                   kReply + "\r\n",
                   true,
                   kReplyQuiet},
        GatherCase{"TheFirstReplyRecognisedCounts",
                   {{"QUORVALINDA A 1", 0ms}, {"QUORVALINDA B 2", 10ms}},
                   "QUORVALINDA A 1QUORVALINDA B 2",
                   true,
                   kReplyQuiet},
        GatherCase{"Garbage",
                   {{std::string("\xFF\x00 Z", 4), 0ms}},
                   std::string("\xFF\x00 Z", 4),
                   false,
                   kReplyQuiet}),
    [](const testing::TestParamInfo<GatherCase>& p) { return std::string(p.param.name); });

// Two bounds end a gathering that never falls quiet: kReplyLimit, counted from the first arrival
// and reached at exactly that moment, and kReplyBytes. The arrival at 40ms does not push the time
// bound back, and with nothing gathered neither bound applies.
TEST(ReplyGathering, ALineThatNeverFallsQuietIsJudgedAfterTheLimit) {
    ReplyGathering gathering("VERS", "QUORVALINDA");
    EXPECT_FALSE(gathering.overdue(t0));
    gathering.add("\r\n", t0);
    gathering.add("\r\n", t0 + 40ms);
    EXPECT_FALSE(gathering.overdue(t0 + kReplyLimit - 1ms));
    EXPECT_TRUE(gathering.overdue(t0 + kReplyLimit));
    gathering.clear();
    gathering.add("\r\n", t0 + 2s);
    EXPECT_FALSE(gathering.overdue(t0 + 2s + 500ms)) << "a new reply counts from its own start";
    // The 2 bytes of the line end and these make kReplyBytes - 1, one short of the bound; the
    // single "x" below reaches it, long before the time limit could.
    gathering.add(std::string(kReplyBytes - 3, 'x'), t0 + 2s + 10ms);
    EXPECT_FALSE(gathering.overdue(t0 + 2s + 10ms));
    gathering.add("x", t0 + 2s + 20ms);
    EXPECT_TRUE(gathering.overdue(t0 + 2s + 20ms)) << "a flood is judged once it is this long";
}

struct SettleCase {
    const char* name;
    std::chrono::milliseconds quietSince;  // after the start of the upload (may be before it)
    std::chrono::milliseconds now;
    Settle verdict;
    std::chrono::milliseconds until;  // for Wait
};

class SettleRule : public testing::TestWithParam<SettleCase> {};

TEST_P(SettleRule, TheLineMustBeQuietBeforeTheFirstPage) {
    const SettleCase& c = GetParam();
    // The rule is a function of three moments alone: the start of the upload, the last time the
    // line was heard, and now.
    const SettleStep step = settleStep(t0, t0 + c.quietSince, t0 + c.now);
    EXPECT_EQ(step.verdict, c.verdict);
    // until is compared only for Wait; the 0ms in the other cases is a filler.
    if (c.verdict == Settle::Wait) {
        EXPECT_EQ(step.until, t0 + c.until);
    }
}

// The line needs 200ms of quiet, and the wait ends 1000ms after the start at the latest. Until is
// therefore the earlier of the two: -2 + 200 gives 198ms, 500 + 200 gives 700ms, and 950 + 200 is
// cut from 1150ms to 1000ms. Quiet is judged before the limit: at 1000ms, a line quiet since 800ms
// passes, while one quiet since 990ms is TooLong.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettleRule,
    testing::Values(
        SettleCase{"IdentifiedJustNowWaits", -2ms, 0ms, Settle::Wait, 198ms},
        SettleCase{"AClickLongAfterTheReplyGoesAtOnce", -5000ms, 0ms, Settle::Quiet, 0ms},
        SettleCase{"AStrayLineEndStartsTheQuietAgain", 500ms, 540ms, Settle::Wait, 700ms},
        SettleCase{"QuietAfterTheStray", 500ms, 700ms, Settle::Quiet, 0ms},
        SettleCase{"TheLimitBoundsTheWait", 950ms, 960ms, Settle::Wait, 1000ms},
        SettleCase{"ALineThatKeepsTalking", 990ms, 1000ms, Settle::TooLong, 0ms},
        SettleCase{"QuietAtTheLimitStillCounts", 800ms, 1000ms, Settle::Quiet, 0ms}),
    [](const testing::TestParamInfo<SettleCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qv
