#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "resources/resources.h"
#include "support/manual_ticks.h"
#include "support/wait.h"
#include "upload/upload.h"

namespace qv {
namespace {

using std::string_literals::operator""s;

std::string bytesOf(std::span<const std::uint8_t> image) {
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// The CRC goes on the wire high byte first, the order of its four hex digits: 0x807E becomes the
// bytes 80 7E. Modbus frames carry it the other way round, so the order matters here.
std::string answerBytes(std::uint16_t crc) {
    return std::string{static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)};
}

// ---- image reader ----------------------------------------------------------------------

TEST(ImageReaderTest, ReadsInOrderThenZeroAtTheEnd) {
    const std::vector<std::uint8_t> image = {7, 8, 9};
    ImageReader reader(image);
    EXPECT_EQ(reader.readByte(), 7);
    EXPECT_EQ(reader.readByte(), 8);
    EXPECT_EQ(reader.readByte(), 9);
    EXPECT_TRUE(reader.exhausted());
    // Past the end the reader gives 0 and stays at position 3. A zero can also be a real image
    // byte, so only exhausted() tells the two apart.
    EXPECT_EQ(reader.readByte(), 0);
    EXPECT_EQ(reader.readByte(), 0);
    EXPECT_EQ(reader.position(), 3u);
}

TEST(ImageReaderTest, EmbeddedImageIsOneThousandSixteenMeaningfulPages) {
    const auto image = embeddedImage();
    ASSERT_EQ(image.size(), 260096u);
    ASSERT_EQ(image.size(), 1016u * 256u);
    // Not a blank image: the pages differ, so every page's CRC means something.
    const std::string all = bytesOf(image);
    // Compares the first two pages with each other; two equal pages would hide a sequencer that
    // sent the same page twice.
    EXPECT_NE(all.substr(0, 256), all.substr(256, 256));
    EXPECT_NE(all.find_first_not_of('\0'), std::string::npos);
    ImageReader reader(image);
    // Reads across the first page boundary, 2 x 256 bytes. ASSERT stops at the first difference
    // instead of printing hundreds of them.
    for (std::size_t i = 0; i < 512; ++i)
        ASSERT_EQ(reader.readByte(), image[i]);
}

// ---- CRC and the crcEdit text ---------------------------------------------------------

TEST(CrcTest, PublishedCheckValue) {
    // These nine ASCII digits are the customary check input for CRC algorithms, and 0x4B37 is the
    // CRC-16/MODBUS result for them.
    const std::string digits = "123456789";
    EXPECT_EQ(crc16Modbus({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}),
              0x4B37);
}

TEST(CrcTest, ParseCrcText) {
    // The rules the table fixes: one leading "$" is skipped, either letter case counts, and
    // parsing stops at the first character that is no hex digit, so "12G4" gives 0x0012 and " 12"
    // gives 0. Longer text keeps its last four digits, as the 16-bit value drops the upper ones:
    // "123456" gives 0x3456. Text without digits gives 0 and is no error.
    const struct {
        const char* text;
        std::uint16_t value;
    } cases[] = {
        {"FFFF", 0xFFFF}, {"807E", 0x807E},   {"807e", 0x807E}, {"$12AB", 0x12AB},
        {"12G4", 0x0012}, {"", 0x0000},       {"$", 0x0000},    {"$$12", 0x0000},
        {"G", 0x0000},    {"123456", 0x3456}, {"0001", 0x0001}, {" 12", 0x0000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseCrcText(c.text), c.value) << c.text;
}

// The text must always be four digits, because answers are compared in hex form: a CRC of 0x00AF
// written as "AF" could not match the two bytes 00 AF.
TEST(CrcTest, FormatKeepsLeadingZeros) {
    EXPECT_EQ(formatCrcText(0x0000), "0000");
    EXPECT_EQ(formatCrcText(0x00AF), "00AF");
    EXPECT_EQ(formatCrcText(0x4B37), "4B37");
}

// ---- page transfer ------------------------------------------------------------------

// The page transfer with the crcEdit text held as the window holds it.
struct TransferFixture {
    // The callbacks capture this, so a fixture must stay where it was built; a copy would still
    // write into the first one's strings.
    explicit TransferFixture(std::vector<std::uint8_t> image, std::string initialCrc = "FFFF")
        : transfer(image), crcEdit(std::move(initialCrc)) {
        line.send = [this](std::string bytes) { sent.push_back(std::move(bytes)); };
        line.storeCrc = [this](std::string text) { crcEdit = std::move(text); };
        line.readCrc = [this] { return crcEdit; };
    }
    // The transfer keeps no connections of its own here: the test hands `line` to every
    // sendNextByte call.
    PageTransfer transfer;
    PageTransfer::Connections line;
    std::string crcEdit;
    std::vector<std::string> sent;
};

// Follows three bytes through the register. After 01 the CRC is 807E, after 02 it is E181 and
// after 03 it is 6161. The page mask is that text, and the final mask adds 465A, the hex form of
// "FZ".
TEST(PageTransferTest, WorkedExample) {
    TransferFixture f({0x01, 0x02, 0x03});
    const struct {
        const char* crc;
        const char* finalMask;
    } steps[] = {{"807E", "807E465A"}, {"E181", "E181465A"}, {"6161", "6161465A"}};
    for (const auto& step : steps) {
        f.transfer.sendNextByte(f.line);
        EXPECT_EQ(f.crcEdit, step.crc);
        EXPECT_EQ(f.transfer.pageMask(), step.crc);
        EXPECT_EQ(f.transfer.finalMask(), step.finalMask);
    }
    EXPECT_EQ(f.sent, (std::vector<std::string>{"\x01", "\x02", "\x03"}));

    // With the register at 6161, a piece counts only if its whole hex form equals one of the two
    // masks. A missing byte, a line end before or after, or a doubled "FZ" makes it a mismatch;
    // nothing is trimmed or searched for.
    const struct {
        std::string piece;
        Answer answer;
    } pieces[] = {
        {"\x61\x61", Answer::PageAcknowledgement},
        {"\x61\x61\x46\x5A", Answer::FinalAnswer},
        {"\x61", Answer::Mismatch},
        {"\x61\x61\x0D\x0A", Answer::Mismatch},
        {"\x0D\x61\x61", Answer::Mismatch},
        {"", Answer::Mismatch},
        {"\x61\x61\x66\x7A", Answer::Mismatch},  // "fz" is not "FZ" on the wire
        {"\x61\x61\x46\x5A\x46\x5A", Answer::Mismatch},
    };
    for (const auto& p : pieces) {
        EXPECT_EQ(f.transfer.classify(p.piece), p.answer) << toHex(p.piece);
    }
}

// The same check value as for the CRC function, but reached through the text: each byte's CRC is
// formatted into crcEdit and parsed back for the next, and nothing may be lost on the way.
TEST(PageTransferTest, NineDigitsGiveTheCheckValue) {
    const std::string digits = "123456789";
    TransferFixture f(std::vector<std::uint8_t>(digits.begin(), digits.end()));
    for (std::size_t i = 0; i < digits.size(); ++i)
        f.transfer.sendNextByte(f.line);
    EXPECT_EQ(f.crcEdit, "4B37");
}

TEST(PageTransferTest, ZeroByteIsAOneByteWriteAndEntersTheCrc) {
    TransferFixture f({0x00});
    f.transfer.sendNextByte(f.line);
    ASSERT_EQ(f.sent.size(), 1u);
    // The s suffix keeps the length of one; a plain "\0" literal would convert to an empty string.
    // A zero byte still moves the register, here from FFFF to 40BF.
    EXPECT_EQ(f.sent[0], "\0"s);
    EXPECT_EQ(f.crcEdit, formatCrcText(crc16ModbusStep(0xFFFF, 0x00)));
}

// The starting value is not a fixed FFFF but whatever the text parses to, so an empty text starts
// the register at 0.
TEST(PageTransferTest, TheRegisterStartsFromWhatCrcEditHolds) {
    const struct {
        const char* initial;
        std::uint16_t start;
    } cases[] = {{"$12AB", 0x12AB}, {"12G4", 0x0012}, {"", 0x0000}};
    for (const auto& c : cases) {
        TransferFixture f({0x5A}, c.initial);
        f.transfer.sendNextByte(f.line);
        EXPECT_EQ(f.crcEdit, formatCrcText(crc16ModbusStep(c.start, 0x5A))) << c.initial;
    }
}

// The masks come into being with the first byte sent. Until then even FF FF, the bytes of the
// initial text, is no acknowledgement, and an empty piece must not match a mask that is not set
// yet.
TEST(PageTransferTest, BeforeTheFirstByteEveryPieceIsAMismatch) {
    TransferFixture f({0x01});
    for (const std::string& piece : {""s, "SZ"s, "FZ"s, "\xFF\xFF"s, "\xFF\xFF\x46\x5A"s}) {
        EXPECT_EQ(f.transfer.classify(piece), Answer::Mismatch) << toHex(piece);
    }
}

// ---- the sequencer ------------------------------------------------------------------

std::vector<std::uint8_t> testImage(std::size_t pages) {
    std::vector<std::uint8_t> image(pages * 256);
    std::uint32_t state = 12345;
    for (auto& b : image) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
    }
    return image;
}

// The sequencer wired as the window wires it, with a device in the test that answers each
// page with the running CRC (and the last one with CRC + "FZ") once the sequencer has returned.
class SequencerFixture {
  public:
    // The fixture keeps only a span, so the image must outlive it; the tests therefore declare the
    // image first.
    explicit SequencerFixture(std::span<const std::uint8_t> bytes)
        : image(bytes), pages_(bytes.size() / 256) {
        auto ticks = std::make_unique<test::ManualTicks>();
        // Keeps a plain pointer before ownership moves to the sequencer. It is valid as long as
        // seq_ holds the sequencer, which is the fixture's whole life.
        ticks_ = ticks.get();
        seq_ = std::make_unique<UploadSequencer>(std::move(ticks), image);
        seq_->CrcSource = [this] { return DataValue(crcEdit); };
        seq_->out.CrcText = [this](const DataValue& v) { crcEdit = v.text(); };
        seq_->out.Send = [this](const DataValue& v) { onSend(v.text()); };
        seq_->out.Progress = [this](const DataValue& v) { record("Progress", v); };
        seq_->out.Finished = [this](const DataValue& v) { record("Finished", v); };
        seq_->out.Failed = [this](const DataValue& v) { record("Failed", v); };
        seq_->out.ReceivedCopy = [this](const DataValue& v) { copies.push_back(v.text()); };
    }

    UploadSequencer& seq() { return *seq_; }
    test::ManualTicks& ticks() { return *ticks_; }

    // Delivers the device's pending answers until it has nothing more to say.
    void deliverAnswers() {
        while (!pendingAnswers.empty()) {
            // Copied and popped before the call, because Received may write the next page, and
            // onSend then adds a new answer to this same queue. The loop ends by itself: "PUSK"
            // and failures queue nothing.
            const std::string piece = pendingAnswers.front();
            pendingAnswers.pop_front();
            seq_->Received(DataValue(piece));
        }
    }

    std::span<const std::uint8_t> image;
    // Progress, Finished, Failed and the commands in the order they were raised, so a test can
    // check what came before what. Image bytes are left out and gathered in sentImage.
    std::vector<std::pair<std::string, DataValue>> events;
    std::string sentImage;  // the image bytes sent, "PUSK" excluded
    std::vector<std::string> commands;
    std::vector<std::string> copies;
    std::deque<std::string> pendingAnswers;
    std::string crcEdit = "FFFF";
    // Zero turns this off, as pages count from 1; silentFrom works the same way.
    int failPage = 0;            // answer this page (1-based) with a wrong CRC
    int silentFrom = 0;          // no answer from this page on
    bool ackLastAsPage = false;  // answer the last page as a plain page
    // The number of image bytes already written when Failed was raised. Compared with the final
    // size of sentImage, it shows whether any byte followed the failure.
    std::size_t sentAtFailure = 0;

  private:
    void record(const char* name, const DataValue& v) {
        if (std::string(name) == "Failed") sentAtFailure = sentImage.size();
        events.emplace_back(name, v);
    }

    void onSend(const std::string& bytes) {
        // Length tells the two kinds of write apart: image bytes come one at a time, and anything
        // else is a command such as "PUSK".
        if (bytes.size() != 1) {
            commands.push_back(bytes);
            events.emplace_back("Send", DataValue(bytes));
            return;
        }
        sentImage += bytes;
        // The CRC runs on over the whole image and is not reset between pages, so the answer to
        // page 3 covers bytes 0 to 767.
        crc_ = crc16ModbusStep(crc_, static_cast<std::uint8_t>(bytes[0]));
        if (sentImage.size() % 256 != 0) return;
        const auto page = static_cast<int>(sentImage.size() / 256);
        if (silentFrom != 0 && page >= silentFrom) return;
        // Flipping one bit spoils only the answer. crc_ itself stays right, so later pages would
        // still be answered correctly.
        std::string answer = answerBytes(page == failPage ? crc_ ^ 0x0100 : crc_);
        if (static_cast<std::size_t>(page) == pages_ && !ackLastAsPage) answer += "FZ";
        // Queued and not delivered at once: this runs inside the sequencer's own Start or
        // Received, and calling Received from here would re-enter it.
        pendingAnswers.push_back(answer);
    }

    std::size_t pages_;
    std::uint16_t crc_ = 0xFFFF;
    test::ManualTicks* ticks_ = nullptr;
    // Declared last and so destroyed first, while the strings and lists that its callbacks write
    // to still exist.
    std::unique_ptr<UploadSequencer> seq_;
};

std::vector<DataValue> valuesOf(const std::vector<std::pair<std::string, DataValue>>& events,
                                const std::string& name) {
    std::vector<DataValue> out;
    for (const auto& [n, v] : events) {
        if (n == name) out.push_back(v);
    }
    return out;
}

TEST(UploadSequencerTest, WholeUploadOfTheEmbeddedImage) {
    const auto image = embeddedImage();
    SequencerFixture f(image);
    f.seq().Start();
    EXPECT_EQ(f.sentImage.size(), 256u);  // the first page is written inside Start
    EXPECT_TRUE(f.ticks().running());
    f.deliverAnswers();

    EXPECT_EQ(f.sentImage, bytesOf(image));
    EXPECT_EQ(f.commands, std::vector<std::string>{"PUSK"});
    const auto progress = valuesOf(f.events, "Progress");
    // One fewer than the 1016 pages, since the answer to the last page raises Finished instead of
    // Progress. The copies below count 1016, one for each piece received.
    ASSERT_EQ(progress.size(), 1015u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        ASSERT_EQ(progress[i], DataValue(static_cast<std::int32_t>(i + 1)));
    }
    // "PUSK" is on the line before Finished, which carries the final answer's hex form.
    ASSERT_GE(f.events.size(), 2u);
    const std::string finalHex = formatCrcText(crc16Modbus(image)) + "465A";
    EXPECT_EQ(f.events[f.events.size() - 2], (std::pair<std::string, DataValue>{"Send", "PUSK"}));
    EXPECT_EQ(f.events.back(), (std::pair<std::string, DataValue>{"Finished", finalHex}));
    EXPECT_TRUE(valuesOf(f.events, "Failed").empty());
    EXPECT_EQ(f.crcEdit, formatCrcText(crc16Modbus(image)));
    EXPECT_EQ(f.copies.size(), 1016u);
    EXPECT_FALSE(f.ticks().running());  // the final answer stops the timer
}

// Pages 1 and 2 are acknowledged, giving two Progress events; the wrong answer to page 3 then ends
// the upload with three pages written. Failed carries the hex text of what was received, not of
// what was expected.
TEST(UploadSequencerTest, MismatchFailsWithTheHexFormAndSendsNothingMore) {
    const auto image = testImage(6);
    SequencerFixture f(image);
    f.failPage = 3;
    f.seq().Start();
    f.deliverAnswers();
    const auto failed = valuesOf(f.events, "Failed");
    ASSERT_EQ(failed.size(), 1u);
    const std::uint16_t good = crc16Modbus({image.data(), 3 * 256});
    EXPECT_EQ(failed[0], DataValue(formatCrcText(good ^ 0x0100)));
    EXPECT_EQ(f.sentImage.size(), 3u * 256u);
    EXPECT_EQ(f.sentAtFailure, 3u * 256u);
    EXPECT_EQ(valuesOf(f.events, "Progress").size(), 2u);
    EXPECT_TRUE(f.commands.empty());
}

// A time-out reports the number 3, the count of idle ticks, where a mismatch reports hex text. Two
// ticks are still within the limit.
TEST(UploadSequencerTest, SilenceFailsOnTheThirdTickOnceAndTheTicksStop) {
    const auto image = testImage(4);
    SequencerFixture f(image);
    f.silentFrom = 1;
    f.seq().Start();
    f.ticks().tick(2);
    EXPECT_TRUE(valuesOf(f.events, "Failed").empty());
    f.ticks().tick();
    EXPECT_EQ(valuesOf(f.events, "Failed"), std::vector<DataValue>{DataValue(3)});
    EXPECT_FALSE(f.ticks().running());
    EXPECT_EQ(f.sentImage.size(), 256u);
}

// A line that went away fails at once, as three silent ticks would, but only while the ticks
// count: before Start and after the end it does nothing.
TEST(UploadSequencerTest, ALostLineFailsAtOnceOnlyWhileTheTicksCount) {
    const auto image = testImage(4);
    SequencerFixture f(image);
    f.silentFrom = 2;
    f.seq().LineLost();  // before Start
    EXPECT_TRUE(f.events.empty());
    f.seq().Start();
    f.deliverAnswers();
    EXPECT_EQ(f.sentImage.size(), 512u);
    f.seq().LineLost();
    EXPECT_EQ(valuesOf(f.events, "Failed"), std::vector<DataValue>{DataValue(3)});
    EXPECT_FALSE(f.ticks().running());
    f.seq().LineLost();  // after the end
    f.ticks().tick(3);
    EXPECT_EQ(valuesOf(f.events, "Failed").size(), 1u);
    EXPECT_EQ(f.sentImage.size(), 512u);
}

// Two ticks pass before the answer to page 1 and two after it. Four in all would exceed the limit
// of three, so the upload survives only if the answer sets the count back to zero; the fifth tick
// is the third in a row and fails.
TEST(UploadSequencerTest, EveryPieceRestartsTheIdleCount) {
    const auto image = testImage(4);
    SequencerFixture f(image);
    f.silentFrom = 2;
    f.seq().Start();
    f.ticks().tick(2);
    f.deliverAnswers();  // the answer to page 1 clears the idle count
    EXPECT_EQ(f.sentImage.size(), 512u);
    f.ticks().tick(2);
    EXPECT_TRUE(valuesOf(f.events, "Failed").empty());
    f.ticks().tick();
    EXPECT_EQ(valuesOf(f.events, "Failed"), std::vector<DataValue>{DataValue(3)});
}

// ---- after Failed: nothing sent, nothing raised ------------------------------------------

// One way to fail, then what may still come: late answers, more ticks, a Start.
struct AfterFailureCase {
    const char* name;
    std::size_t pages;
    std::function<void(SequencerFixture&)> fail;
    // The value Failed must carry, worked out from the image because the CRC depends on the test's
    // pages.
    std::function<DataValue(std::span<const std::uint8_t> image)> failed;
    // Runs after the failure has been checked; whatever it does must leave no trace in the
    // fixture.
    std::function<void(SequencerFixture&)> then;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const AfterFailureCase& c, std::ostream* os) {
    *os << c.name;
}

std::string answerTo(std::span<const std::uint8_t> image, std::size_t pages) {
    return answerBytes(crc16Modbus(image.first(pages * 256)));
}

// The device has answered page 1 by now, but the answer stays in pendingAnswers. A later
// deliverAnswers therefore plays a late reply: a plain acknowledgement for three pages, or CRC
// plus "FZ" when the image has only one.
void startAndTimeOut(SequencerFixture& f) {
    f.seq().Start();
    f.ticks().tick(3);
}

const AfterFailureCase kAfterFailureCases[] = {
    {"an acknowledgement after the time-out", 3, startAndTimeOut, [](auto) { return DataValue(3); },
     [](SequencerFixture& f) { f.deliverAnswers(); }},
    {"a final answer after the time-out", 1, startAndTimeOut, [](auto) { return DataValue(3); },
     [](SequencerFixture& f) { f.deliverAnswers(); }},
    {"an acknowledgement with an extra byte, then silence", 4,
     [](SequencerFixture& f) {
         f.seq().Start();
         // Drops the correct answer that the fixture queued during Start, so that only the altered
         // piece reaches the sequencer.
         f.pendingAnswers.clear();
         f.seq().Received(DataValue(answerTo(f.image, 1) + "\r"));
     },
     [](auto image) { return DataValue(toHex(answerTo(image, 1) + "\r")); },
     [](SequencerFixture& f) { f.ticks().tick(3 + 101); }},
    {"an answer split in two pieces", 4,
     [](SequencerFixture& f) {
         f.seq().Start();
         f.pendingAnswers.clear();
         // Only the first of the two CRC bytes. Pieces are not joined, so this one fails alone,
         // and the second byte sent later cannot repair it.
         f.seq().Received(DataValue(answerTo(f.image, 1).substr(0, 1)));
     },
     [](auto image) { return DataValue(toHex(answerTo(image, 1).substr(0, 1))); },
     [](SequencerFixture& f) { f.seq().Received(DataValue(answerTo(f.image, 1).substr(1))); }},
    {"a wrong CRC, then the right answer", 4,
     [](SequencerFixture& f) {
         f.failPage = 1;
         f.seq().Start();
         f.deliverAnswers();
     },
     [](auto image) { return DataValue(formatCrcText(crc16Modbus(image.first(256)) ^ 0x0100)); },
     [](SequencerFixture& f) { f.seq().Received(DataValue(answerTo(f.image, 1))); }},
    {"a piece before Start, then Start", 4,
     [](SequencerFixture& f) { f.seq().Received(DataValue("\r\n")); },
     [](auto) { return DataValue("0D0A"); },
     [](SequencerFixture& f) {
         // A failure before the first Start also counts as the end: this Start must write no page
         // and must leave the ticks stopped.
         f.seq().Start();
         f.ticks().tick(3);
     }},
};

class UploadSequencerAfterFailure : public testing::TestWithParam<AfterFailureCase> {};

TEST_P(UploadSequencerAfterFailure, SendsNothingAndRaisesNothingMore) {
    const AfterFailureCase& c = GetParam();
    const auto image = testImage(c.pages);
    SequencerFixture f(image);
    c.fail(f);
    // Guards back() on the next line, which is undefined on an empty vector.
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events.back(), (std::pair<std::string, DataValue>{"Failed", c.failed(image)}));
    EXPECT_EQ(valuesOf(f.events, "Failed").size(), 1u);
    // Copies of the state at the moment of failure, against which everything is compared after the
    // late input.
    const auto events = f.events;
    const std::size_t sent = f.sentImage.size();
    const std::size_t copies = f.copies.size();
    EXPECT_FALSE(f.ticks().running());

    c.then(f);
    EXPECT_EQ(f.events, events);  // no Progress, Finished, Send or second Failed
    EXPECT_EQ(f.sentImage.size(), sent);
    EXPECT_TRUE(f.commands.empty()) << "no PUSK";
    EXPECT_EQ(f.copies.size(), copies);
    EXPECT_FALSE(f.ticks().running());
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadSequencerAfterFailure, testing::ValuesIn(kAfterFailureCases),
                         [](const auto& param) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so spaces and commas are dropped: "a wrong CRC, then the
                             // right answer" becomes "awrongCRCthentherightanswer". The cast is
                             // needed because isalnum is undefined for negative char values.
                             std::string name;
                             for (const char ch : std::string(param.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

// ---- a line that takes no bytes ------------------------------------------------------------

// A page whose writes wait on a line that takes no bytes (each write gives up after its own
// deadline, here 10 ms): the ticks do not wait for the page, only for the byte being written,
// and no byte follows the time-out.
struct StalledPageCase {
    const char* name;
    int page;  // the page that stalls: 1 goes out inside Start, 2 inside the answer to page 1
};

void PrintTo(const StalledPageCase& c, std::ostream* os) {
    *os << c.name;
}

class UploadSequencerStalledLine : public testing::TestWithParam<StalledPageCase> {};

TEST_P(UploadSequencerStalledLine, ThreeTicksFailWhileThePageWaitsAndNoByteFollows) {
    const StalledPageCase& c = GetParam();
    const auto image = testImage(4);
    const std::size_t stallFrom = static_cast<std::size_t>(c.page - 1) * 256;
    std::mutex mutex;
    std::condition_variable changed;
    std::string order;  // 'b' for each byte written, 'F' for Failed
    std::size_t bytes = 0;
    std::string crcEdit = "FFFF";
    auto owned = std::make_unique<test::ManualTicks>();
    test::ManualTicks& ticks = *owned;
    UploadSequencer seq(std::move(owned), image);
    seq.CrcSource = [&] { return DataValue(crcEdit); };
    seq.out.CrcText = [&](const DataValue& v) { crcEdit = v.text(); };
    seq.out.Send = [&](const DataValue&) {
        if (bytes++ >= stallFrom) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mutex);
        order += 'b';
        changed.notify_all();
    };
    seq.out.Failed = [&](const DataValue& v) {
        std::lock_guard lock(mutex);
        order += v == DataValue(3) ? 'F' : '?';
        changed.notify_all();
    };
    // The window's thread (Start), then the reader's (the answer to page 1).
    auto upload = std::async(std::launch::async, [&] {
        seq.Start();
        if (c.page == 2) seq.Received(DataValue(answerTo(image, 1)));
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(test::waitUntil(
            changed, lock, [&] { return order.size() > stallFrom; }, std::chrono::seconds(10)));
    }
    ticks.tick(3);  // from the timer's thread, while the page is going out
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(test::waitUntil(
            changed, lock, [&] { return order.find('F') != std::string::npos; },
            std::chrono::seconds(10)))
            << order.size() << " bytes written, no time-out";
    }
    ASSERT_EQ(upload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard lock(mutex);
    const auto failedAt = order.find('F');
    EXPECT_LT(failedAt, stallFrom + 256) << "the time-out waited for the whole page";
    EXPECT_EQ(order.substr(failedAt), "F") << "nothing is written after the time-out";
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadSequencerStalledLine,
                         testing::Values(StalledPageCase{"FirstPageInsideStart", 1},
                                         StalledPageCase{"LaterPageInsideAnAnswer", 2}),
                         [](const auto& param) { return std::string(param.param.name); });

// Start does not wait for the answer to page 1: a second call writes page 2, 512 bytes in all,
// while the tick source is started just once.
TEST(UploadSequencerTest, SecondStartContinuesWithTheNextPageWithoutRestartingTheTimer) {
    const auto image = testImage(4);
    SequencerFixture f(image);
    f.seq().Start();
    f.seq().Start();
    EXPECT_EQ(f.sentImage, bytesOf(image).substr(0, 512));
    EXPECT_EQ(f.ticks().starts(), 1);
}

// Finished does not silence the sequencer as Failed does. A later piece is still compared with the
// masks, and "OK" fails as 4F4B.
TEST(UploadSequencerTest, AReplyToPuskMatchingNoMaskFailsAfterFinished) {
    const auto image = testImage(2);
    SequencerFixture f(image);
    f.seq().Start();
    f.deliverAnswers();
    ASSERT_EQ(valuesOf(f.events, "Finished").size(), 1u);
    f.seq().Received(DataValue("OK"));
    EXPECT_EQ(valuesOf(f.events, "Failed"), std::vector<DataValue>{DataValue("4F4B")});
    EXPECT_EQ(f.sentImage.size(), 512u);
}

// Once the whole image is sent, a plain page acknowledgement would make the sequencer send
// bytes from past the image's end; it fails instead and sends nothing.
TEST(UploadSequencerTest, PlainAcknowledgementOfTheLastPageFailsAndSendsNothing) {
    const auto image = testImage(2);
    SequencerFixture f(image);
    f.ackLastAsPage = true;
    f.seq().Start();
    f.deliverAnswers();
    const std::uint16_t crc = crc16Modbus(image);
    // The CRC itself is right, so Failed shows the very text that would have acknowledged an
    // earlier page. Only page 1 has raised Progress.
    EXPECT_EQ(valuesOf(f.events, "Failed"), std::vector<DataValue>{DataValue(formatCrcText(crc))});
    EXPECT_EQ(f.sentImage, bytesOf(image));  // nothing beyond the image
    EXPECT_EQ(valuesOf(f.events, "Progress"), std::vector<DataValue>{DataValue(1)});
    EXPECT_TRUE(f.commands.empty());
    EXPECT_TRUE(valuesOf(f.events, "Finished").empty());
}

// A final answer before the whole image is sent fails: "PUSK" would start a partly written
// firmware. Like every failure it ends the upload: the timer stops and nothing more is sent.
TEST(UploadSequencerTest, EarlyFinalAnswerFailsAndSendsNoPusk) {
    const auto image = testImage(4);
    SequencerFixture f(image);
    f.seq().Start();
    f.pendingAnswers.clear();
    // The correct CRC of page 1 followed by "FZ": it matches the final mask, yet three of the four
    // pages are still unsent.
    const std::string early = answerBytes(crc16Modbus({image.data(), 256})) + "FZ";
    f.seq().Received(DataValue(early));
    EXPECT_EQ(valuesOf(f.events, "Failed"), std::vector<DataValue>{DataValue(toHex(early))});
    EXPECT_TRUE(f.commands.empty());
    EXPECT_TRUE(valuesOf(f.events, "Finished").empty());
    EXPECT_EQ(f.sentImage.size(), 256u);
    EXPECT_FALSE(f.ticks().running());
}

// The one test on the real 1000 ms timer: a silent device gets Failed(3) about three seconds
// after Start; a final answer then stops the timer from the reader's side, and destruction
// returns while the timer thread may be waiting to tick.
TEST(UploadSequencerRealTimeTest, SilentDeviceFailsAboutThreeSecondsAfterStart) {
    const auto image = testImage(1);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<DataValue> failed;
    std::string crcEdit = "FFFF";
    std::chrono::steady_clock::time_point failedAt;
    auto seq = std::make_unique<UploadSequencer>(std::make_unique<TickTimer>(), image);
    seq->CrcSource = [&] { return DataValue(crcEdit); };
    seq->out.CrcText = [&](const DataValue& v) { crcEdit = v.text(); };
    seq->out.Failed = [&](const DataValue& v) {
        std::lock_guard lock(mutex);
        if (failed.empty()) failedAt = std::chrono::steady_clock::now();
        failed.push_back(v);
        cv.notify_all();
    };
    const auto started = std::chrono::steady_clock::now();
    seq->Start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(test::waitUntil(
            cv, lock, [&] { return !failed.empty(); }, std::chrono::seconds(20)));
        EXPECT_EQ(failed.front(), DataValue(3));
        const auto elapsed = failedAt - started;
        EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
        EXPECT_LT(elapsed, std::chrono::milliseconds(10000));
    }
    const std::string final = answerBytes(crc16Modbus(image)) + "FZ";
    seq->Received(DataValue(final));
    seq.reset();
    std::lock_guard lock(mutex);
    EXPECT_EQ(failed.size(), 1u);
}

// Pieces and ticks from two threads at once: the handlers are serialised, so the upload
// completes with every page in order whatever the ticks do.
// The real timer, counting the ticks it delivers.
class CountedTicks final : public TickSource {
  public:
    CountedTicks(std::chrono::milliseconds period, std::atomic<int>& count)
        : timer_(period), count_(count) {}
    void start(std::function<void()> onTick) override {
        // The lambda holds this and the counter is a reference, so this object must not move while
        // the timer runs, and the counter must outlive it. The tick is counted before it is passed
        // on, whether or not the sequencer still acts on it.
        timer_.start([this, onTick = std::move(onTick)] {
            ++count_;
            onTick();
        });
    }
    void stop() override { timer_.stop(); }

  private:
    TickTimer timer_;
    std::atomic<int>& count_;
};

TEST(UploadSequencerRealTimeTest, TicksFromTheirOwnThreadDoNotDisturbAnUpload) {
    const auto image = testImage(128);
    std::string crcEdit = "FFFF";
    std::string sent;
    std::deque<std::string> answers;
    std::uint16_t crc = 0xFFFF;
    std::vector<DataValue> progress;
    std::atomic<int> finished{0};
    std::atomic<int> ticks{0};
    // Three ticks without an answer end the upload, also while a page goes out: the period leaves
    // a slow machine (a sanitizer build) ample time between two answers, while ticks still come
    // many times during the upload.
    UploadSequencer seq(std::make_unique<CountedTicks>(std::chrono::milliseconds(25), ticks),
                        image);
    seq.CrcSource = [&] { return DataValue(crcEdit); };
    seq.out.CrcText = [&](const DataValue& v) { crcEdit = v.text(); };
    seq.out.Progress = [&](const DataValue& v) { progress.push_back(v); };
    seq.out.Finished = [&](const DataValue&) { ++finished; };
    seq.out.Send = [&](const DataValue& v) {
        const std::string bytes = v.text();
        if (bytes.size() != 1) return;
        sent += bytes;
        crc = crc16ModbusStep(crc, static_cast<std::uint8_t>(bytes[0]));
        if (sent.size() % 256 == 0) {
            // Adds "FZ" once the last byte is out; the other pages get the bare CRC.
            answers.push_back(answerBytes(crc) + (sent.size() == image.size() ? "FZ" : ""));
        }
    };
    seq.Start();
    while (!answers.empty()) {
        const std::string a = answers.front();
        answers.pop_front();
        // Stretches the upload to at least 128 ms, one for each page, so that at the 25 ms period
        // about five ticks fall into it. The check at the end asks for only two.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seq.Received(DataValue(a));
    }
    EXPECT_EQ(sent, bytesOf(image));
    // 128 pages give 127 Progress events and one Finished. A tick that disturbed a page would show
    // up in these counts or in the bytes sent.
    EXPECT_EQ(progress.size(), 127u);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_GE(ticks.load(), 2) << "no ticks came during the upload";
}

}  // namespace
}  // namespace qv
