// When the serial reader hands a piece on: at once when it holds exactly the answer the owner
// waits for, after the burst gap otherwise. First the rule itself, as a table; then on a real
// pseudo-terminal against the simulated device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial/piece_assembly.h"
#include "serial/serial.h"
#include "session/session.h"
#include "sim/sim.h"
#include "support/manual_ticks.h"
#include "support/scratch_dir.h"
#include "support/thread_state.h"
#include "support/wait.h"
#include "upload/page_transfer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using serial_detail::PieceAssembly;
using serial_detail::PieceRule;

struct AssemblyCase {
    const char* name;
    std::size_t expected;               // the owner's answer length, 0 for none
    std::vector<std::size_t> arrivals;  // bytes taken, one take after another
    std::vector<bool> completeAfter;    // raised at once after each take
};

class PieceAssemblyRule : public testing::TestWithParam<AssemblyCase> {};

TEST_P(PieceAssemblyRule, RaisesAtOnceOnlyAnExactAnswerOrAFullPiece) {
    const AssemblyCase& c = GetParam();
    PieceRule expected;
    expected.expect(c.expected);
    PieceAssembly piece(expected, SerialPort::kMaxPiece);
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
        piece.append(std::string(c.arrivals[i], 'x'));
        total = std::min(total + c.arrivals[i], SerialPort::kMaxPiece);
        EXPECT_EQ(piece.piece().size(), total) << "after take " << i;
        EXPECT_EQ(piece.complete(), c.completeAfter[i]) << "after take " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceAssemblyRule,
    testing::Values(AssemblyCase{"NoExpectationWaitsForTheGap", 0, {2}, {false}},
                    AssemblyCase{"APageAnswerInOneTake", 2, {2}, {true}},
                    AssemblyCase{"APageAnswerInTwoTakes", 2, {1, 1}, {false, true}},
                    AssemblyCase{"AnExtraByteWaitsForTheGap", 2, {3}, {false}},
                    AssemblyCase{"AnExtraByteAfterAHalfWaits", 2, {1, 2}, {false, false}},
                    AssemblyCase{"TheFinalAnswer", 4, {2, 2}, {false, true}},
                    AssemblyCase{"AFinalAnswerCutShortWaits", 4, {2}, {false}},
                    AssemblyCase{"AnEarlyFinalWhereAPageAnswerIsDue", 2, {4}, {false}},
                    AssemblyCase{"AFullPieceGoesAtOnce", 0, {SerialPort::kMaxPiece}, {true}},
                    AssemblyCase{"NoiseFillsAPieceAndIsCut", 2, {4000, 200}, {false, true}}),
    [](const testing::TestParamInfo<AssemblyCase>& param) {
        return std::string(param.param.name);
    });

TEST(PieceAssembly, AnEmptyPieceIsNeverComplete) {
    PieceRule expected;
    PieceAssembly piece(expected, SerialPort::kMaxPiece);
    EXPECT_FALSE(piece.complete());
    expected.expect(2);
    piece.append("ab");
    EXPECT_TRUE(piece.complete());
    piece.clear(PieceAssembly::Clock::now());
    EXPECT_TRUE(piece.empty());
    EXPECT_FALSE(piece.complete());
}

TEST(PieceAssembly, TheExpectationCountsWhenItIsRead) {
    PieceRule expected;
    PieceAssembly piece(expected, SerialPort::kMaxPiece);
    piece.append("ab");
    EXPECT_FALSE(piece.complete());
    expected.expect(2);  // set from another thread while the piece gathers
    EXPECT_TRUE(piece.complete());
    expected.expect(0);  // an upload that ended
    EXPECT_FALSE(piece.complete());
}

// How long the reader lets the line be quiet before it raises a piece, by the owner's rule.
struct WaitCase {
    const char* name;
    std::size_t expected;            // the owner's answer length
    std::size_t bytes;               // bytes gathered
    bool awaitsRest;                 // kept however quiet the line is
    std::chrono::milliseconds wait;  // the reader's next wait
};

class PieceAssemblyWait : public testing::TestWithParam<WaitCase> {};

TEST_P(PieceAssemblyWait, FollowsTheOwnersRule) {
    constexpr std::chrono::milliseconds kBurst{2};
    const WaitCase& c = GetParam();
    PieceRule rule;
    rule.expect(c.expected);
    rule.reportQuiet(50ms);  // a reply being gathered changes nothing in how a piece is cut
    PieceAssembly piece(rule, SerialPort::kMaxPiece);
    piece.append(std::string(c.bytes, 'x'));
    EXPECT_EQ(piece.awaitsRest(), c.awaitsRest);
    EXPECT_EQ(piece.wait(kBurst), c.wait);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceAssemblyWait,
    testing::Values(WaitCase{"UnannouncedBytesWaitForTheBurstGap", 0, 3, false, 2ms},
                    WaitCase{"HalfAnAnswerWaitsForItsRest", 2, 1, true, PieceAssembly::kRestCheck},
                    WaitCase{"HalfAFinalAnswerWaitsForItsRest", 4, 3, true,
                             PieceAssembly::kRestCheck},
                    WaitCase{"MoreThanTheAnswerWaitsForTheBurstGap", 2, 3, false, 2ms},
                    WaitCase{"AWholeAnswerIsNotHeld", 2, 2, false, 2ms}),
    [](const testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

// The owner hears once that the line is quiet, the owner's span after the last piece, and
// only while it asks for it; the span counts as it is when the reader next waits.
TEST(PieceAssembly, TellsTheQuietOnceAfterEachPiece) {
    using Clock = PieceAssembly::Clock;
    const Clock::time_point t0{};
    PieceRule rule;
    PieceAssembly piece(rule, SerialPort::kMaxPiece);
    EXPECT_FALSE(piece.idleWait(t0)) << "nothing raised yet: wait for ever";
    rule.reportQuiet(50ms);
    EXPECT_FALSE(piece.idleWait(t0)) << "no piece yet, so no quiet after one";
    piece.append("QUORVA");
    piece.clear(t0);  // raised at t0
    EXPECT_EQ(piece.idleWait(t0 + 10ms), std::optional(40ms));
    EXPECT_EQ(piece.idleWait(t0 + 10ms + 300us), std::optional(40ms)) << "rounded up";
    EXPECT_FALSE(piece.takeQuiet(t0 + 49ms)) << "early";
    rule.reportQuiet(1000ms);  // the owner, from its handler, wants more
    EXPECT_EQ(piece.idleWait(t0 + 49ms), std::optional(951ms));
    EXPECT_FALSE(piece.takeQuiet(t0 + 50ms));
    EXPECT_TRUE(piece.takeQuiet(t0 + 1000ms));
    EXPECT_FALSE(piece.takeQuiet(t0 + 2000ms)) << "once per piece";
    EXPECT_FALSE(piece.idleWait(t0 + 2000ms));
    piece.append("LINDA");
    piece.clear(t0 + 3000ms);
    rule.reportQuiet(0ms);  // identified: no more telling
    EXPECT_FALSE(piece.idleWait(t0 + 3000ms));
    EXPECT_FALSE(piece.takeQuiet(t0 + 9000ms));
}

TEST(PieceAssembly, HalfAnAnswerGoesOnceTheOwnerNoLongerWaits) {
    PieceRule rule;
    rule.expect(2);
    PieceAssembly piece(rule, SerialPort::kMaxPiece);
    piece.append("a");
    EXPECT_TRUE(piece.awaitsRest());
    rule.expect(0);  // the upload failed on its time-out
    EXPECT_FALSE(piece.awaitsRest());
}

TEST(PieceAssembly, APieceBegunBeforeADiscardIsStale) {
    PieceRule rule;
    PieceAssembly piece(rule, SerialPort::kMaxPiece);
    piece.append("\r");
    EXPECT_FALSE(piece.stale());
    rule.discard();
    piece.append("\n");
    EXPECT_TRUE(piece.stale()) << "its first byte came before the discard";
    piece.clear(PieceAssembly::Clock::now());
    piece.append("ab");
    EXPECT_FALSE(piece.stale());
}

TEST(AnswerLength, FollowsThePagesOfTheImage) {
    constexpr std::size_t kImage = 1016 * 256;
    EXPECT_EQ(answerLength(0, kImage), kPageAnswerLength);
    EXPECT_EQ(answerLength(1014, kImage), kPageAnswerLength);
    EXPECT_EQ(answerLength(1015, kImage), kFinalAnswerLength);
    EXPECT_EQ(answerLength(0, 256), kFinalAnswerLength) << "one page: the first is the last";
    EXPECT_EQ(answerLength(1, 300), kFinalAnswerLength) << "a partial last page counts";
    EXPECT_EQ(answerLength(0, 300), kPageAnswerLength);
}

// ---- on a pseudo-terminal against the simulated device -------------------------------------

std::vector<std::uint8_t> testImage(int pages) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(pages) * 256);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i * 37 + i / 256) & 0xFF);
    return image;
}

// A port with its received pieces collected.
class Link {
  public:
    explicit Link(SerialOptions options) : port_(std::move(options)) {
        port_.received = [this](const std::string& piece) {
            {
                std::lock_guard lock(mutex_);
                pieces_.push_back(piece);
            }
            arrived_.notify_all();
        };
    }
    SerialPort& port() { return port_; }
    // Waits (bounded only against a hang) until `count` pieces have come; returns them all.
    std::vector<std::string> waitPieces(std::size_t count, std::chrono::milliseconds bound = 10s) {
        std::unique_lock lock(mutex_);
        test::waitUntil(
            arrived_, lock, [&] { return pieces_.size() >= count; }, bound);
        return pieces_;
    }
    // Records an event of the port among the pieces.
    void note(const std::string& what) {
        {
            std::lock_guard lock(mutex_);
            pieces_.push_back(what);
        }
        arrived_.notify_all();
    }
    std::vector<std::string> takePieces() {
        std::lock_guard lock(mutex_);
        return std::exchange(pieces_, {});
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> pieces_;
    SerialPort port_;  // last: its reader stops before the rest goes
};

std::string crcBytes(std::uint16_t crc) {
    return {static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)};
}

// Identifies and sends the first page, with `expected` announced before it.
void identifyAndSendPage(Link& link, sim::Device& device, std::size_t replyLength,
                         const std::vector<std::uint8_t>& image, std::size_t expected) {
    link.port().open(device.portPath());
    ASSERT_TRUE(link.port().isOpen());
    link.port().expectAnswer(replyLength);
    link.port().write("VERS");
    ASSERT_EQ(link.waitPieces(1).size(), 1u);
    link.takePieces();
    link.port().expectAnswer(expected);
    for (std::size_t i = 0; i < 256; ++i)
        link.port().write(std::string(1, static_cast<char>(image[i])));
}

// With a burst gap far longer than the test's bound, an answer of the announced length still
// comes, whole and at once: the reader did not wait for the gap.
TEST(SerialAnswers, AnAnswerOfTheAnnouncedLengthDoesNotWaitForTheGap) {
    for (const int pages : {2, 1}) {  // a page answer, then a final answer
        SCOPED_TRACE(pages);
        const auto image = testImage(pages);
        sim::Options options;
        options.pages = pages;
        options.expected = image;
        sim::Device device(options);
        device.start();
        Link link(SerialOptions{.burstGap = std::chrono::milliseconds(120'000)});
        const std::string reply = "QUORVALINDA KVD5 1.1";
        const std::size_t expected = answerLength(0, image.size());
        identifyAndSendPage(link, device, reply.size(), image, expected);
        const auto pieces = link.waitPieces(1, 30s);
        ASSERT_EQ(pieces.size(), 1u) << "the answer waited for the gap";
        std::string answer = crcBytes(crc16Modbus(std::span(image).first(256)));
        if (pages == 1) answer += "FZ";
        EXPECT_EQ(pieces[0], answer);
        link.port().close();
    }
}

// The session announces every answer of an upload: with a burst gap far longer than the test's
// bound, a whole upload (page answers, then the final one) still ends, in success. Only the
// reply to "VERS", which nobody announces, waits for the gap, so the gap here is long enough
// to show a wait and short enough for that one reply.
TEST(SerialAnswers, TheSessionAnnouncesEveryAnswerOfAnUpload) {
    constexpr auto kGap = std::chrono::milliseconds(3'000);
    const auto image = testImage(4);
    sim::Options options;
    options.pages = 4;
    options.expected = image;
    sim::Device device(options);
    device.start();
    test::ScratchDir noPorts;
    SerialOptions serial{.burstGap = kGap};
    serial.sysfsRoot = noPorts.name();
    // What the session's threads tell, declared first so that it outlives the session.
    std::mutex mutex;
    std::condition_variable changed;
    std::string outcome;
    Session session(std::make_unique<test::ManualTicks>(), serial, image);
    const auto tell = [&](const char* what) {
        {
            std::lock_guard lock(mutex);
            outcome = what;
        }
        changed.notify_all();
    };
    session.events.deviceFound = [&](const DataValue&) { tell("found"); };
    session.events.finished = [&](const DataValue&) { tell("finished"); };
    session.events.failed = [&](const DataValue&) { tell("failed"); };
    session.switchOn();
    session.choosePort(DataValue(device.portPath()));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(test::waitUntil(
            changed, lock, [&] { return outcome == "found"; }, 30s));
    }
    session.startUpload();
    std::unique_lock lock(mutex);
    // Four answers cut by the gap would take 4 gaps; announced, they take none.
    ASSERT_TRUE(test::waitUntil(
        changed, lock, [&] { return outcome != "found"; }, kGap))
        << "an answer waited for the gap";
    EXPECT_EQ(outcome, "finished");
}

// The answers that are not what was announced are still cut by the gap: an extra byte stays in
// the answer's piece, an early final answer comes whole. An answer of the announced length
// that comes in two parts, 50 ms apart, waits for its rest and comes whole.
struct FaultCase {
    const char* name;
    sim::Fault fault;
    // The pieces that arrive, from the two CRC bytes of the first page's answer.
    std::vector<std::string> (*pieces)(const std::string& crc);
};

class SerialAnswerFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(SerialAnswerFaults, AreCutByTheRule) {
    const FaultCase& c = GetParam();
    const auto image = testImage(3);
    sim::Options options;
    options.pages = 3;
    options.expected = image;
    options.fault = c.fault;
    options.faultPage = 1;
    sim::Device device(options);
    device.start();
    Link link(SerialOptions{});
    identifyAndSendPage(link, device, 0, image, kPageAnswerLength);
    const std::string crc = crcBytes(crc16Modbus(std::span(image).first(256)));
    const auto expected = c.pieces(crc);
    EXPECT_EQ(link.waitPieces(expected.size()), expected);
    link.port().close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialAnswerFaults,
    testing::Values(
        FaultCase{"None", sim::Fault::None,
                  [](const std::string& crc) { return std::vector<std::string>{crc}; }},
        FaultCase{"ExtraByte", sim::Fault::ExtraByte,
                  [](const std::string& crc) { return std::vector<std::string>{crc + "\r"}; }},
        FaultCase{"SplitAnswer", sim::Fault::SplitAnswer,
                  [](const std::string& crc) { return std::vector<std::string>{crc}; }},
        FaultCase{"EarlyFinal", sim::Fault::EarlyFinal,
                  [](const std::string& crc) { return std::vector<std::string>{crc + "FZ"}; }}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// The first part of an announced answer is held however long the rest takes, and goes alone
// only once the owner no longer waits for the answer (its time-out has ended the upload).
TEST(SerialAnswers, HalfAnAnnouncedAnswerIsHeldUntilTheOwnerLetsItGo) {
    const auto image = testImage(3);
    sim::Options options;
    options.pages = 3;
    options.expected = image;
    options.fault = sim::Fault::SplitAnswer;
    options.pause = 60'000ms;
    sim::Device device(options);
    device.start();
    Link link(SerialOptions{});
    identifyAndSendPage(link, device, 0, image, kPageAnswerLength);
    EXPECT_TRUE(link.waitPieces(1, 300ms).empty()) << "half an answer went out on its own";
    link.port().expectAnswer(0);
    const auto pieces = link.waitPieces(1);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], crcBytes(crc16Modbus(std::span(image).first(256))).substr(0, 1));
    link.port().close();
}

// On a real line: every arrival is a piece of its own, and the owner hears once, its span after
// the last piece, that the line is quiet. Two parts of a reply closer than the span are
// followed by one notice, two parts further apart by one each.
TEST(SerialAnswers, TheOwnerHearsThatTheLineIsQuiet) {
    struct Case {
        std::chrono::milliseconds pause;
        std::vector<std::string> events;
    };
    for (const Case& c : {Case{10ms, {"QUORVA", "LINDA KVD5 1.1", "quiet"}},
                          Case{150ms, {"QUORVA", "quiet", "LINDA KVD5 1.1", "quiet"}}}) {
        SCOPED_TRACE(c.pause.count());
        sim::Options options;
        options.fault = sim::Fault::SplitReply;
        options.pause = c.pause;
        sim::Device device(options);
        device.start();
        Link link(SerialOptions{});
        link.port().quiet = [&link] { link.note("quiet"); };
        link.port().open(device.portPath());
        ASSERT_TRUE(link.port().isOpen());
        link.port().reportQuiet(kReplyQuiet);
        link.port().write("VERS");
        EXPECT_EQ(link.waitPieces(c.events.size()), c.events);
        EXPECT_EQ(link.waitPieces(c.events.size() + 1, 300ms), c.events) << "told only once";
        link.port().close();
    }
}

// A write reports what the system took. Once output is stopped, a write that waits for a line
// that takes no bytes gives up at once, and later writes are dropped.
TEST(SerialAnswers, StoppedOutputAbandonsABlockedWriteAndDropsTheRest) {
    sim::Options options;
    options.fault = sim::Fault::StopReading;
    options.faultPage = 0;
    options.pause = 60'000ms;
    sim::Device device(options);
    device.start();
    Link link(SerialOptions{});
    link.port().open(device.portPath());
    ASSERT_TRUE(link.port().isOpen());
    EXPECT_EQ(link.port().write("VERS"), 4u);
    ASSERT_EQ(link.waitPieces(1).size(), 1u);  // the reply: the line has stopped by now
    const std::string blob(1 << 20, 'x');      // more than any queue holds
    std::size_t taken = blob.size();
    std::atomic<pid_t> writing{0};
    std::thread writer([&] {
        writing = ::gettid();
        taken = link.port().write(blob);
    });
    // The writer asleep in the kernel: it waits for room.
    ASSERT_TRUE(test::waitUntil([&] { return writing != 0 && test::threadAsleep(writing); }));
    const auto stopping = std::chrono::steady_clock::now();
    link.port().stopOutput();
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);
    EXPECT_LT(taken, blob.size());
    EXPECT_EQ(link.port().write("PUSK"), 0u);
    link.port().close();
}

// What came before a discard is never raised, also a piece still being gathered.
TEST(SerialAnswers, DiscardedInputIsNeverRaised) {
    sim::Device device(sim::Options{});
    device.start();
    Link link(SerialOptions{});
    link.port().open(device.portPath());
    ASSERT_TRUE(link.port().isOpen());
    link.port().expectAnswer(100);  // the reply is held as the first part of a longer answer
    link.port().write("VERS");
    // The reply is in, held as the first part of the answer, waiting for its rest.
    const std::string reply = "QUORVALINDA KVD5 1.1";
    ASSERT_TRUE(test::waitUntil([&] { return link.port().answerBytesHeld() == reply.size(); }));
    link.port().discardInput();
    link.port().expectAnswer(0);  // it goes now, and is dropped
    EXPECT_TRUE(link.waitPieces(1, 800ms).empty());
    link.port().write("VERS");
    EXPECT_EQ(link.waitPieces(1), std::vector<std::string>{reply});
    link.port().close();
}

}  // namespace
}  // namespace qv
