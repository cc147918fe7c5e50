// The simulated device, driven over its pseudo-terminal by a small client of the tests' own
// (plain POSIX, none of the serial link's code), and the quorvalinda-devsim program.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "identify/identify.h"
#include "resources/resources.h"
#include "sim/sim.h"
#include "support/device.h"
#include "support/process.h"
#include "support/wait.h"
#include "upload/upload.h"

// Checks a simulated device from the far end of its line and then from its own records: a test
// starts a Device, opens its port with LineClient, sends "VERS", image pages and "PUSK", and
// compares the bytes that come back before reading the device's summary. Expected answers are
// computed here from the image sent, as a CRC over all pages so far. The fault tests start from
// one well-behaved list of steps, which each case edits, and a shared loop plays the result. The
// last part runs the same exchange against a child process that prints its port first and its
// summary later. Sending and reading have deadlines, so a silent device fails a test and does not
// hang it.
extern char** environ;

namespace qv::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::startDevice;

constexpr std::size_t kPage = 256;
// Twenty characters long; tests that read the reply by its size, or add up the bytes on the line,
// take that length from here.
const std::string kReply = "QUORVALINDA KVD5 1.1";

// Built from pointer and length, so zero bytes in the middle of an image stay in the string and
// sizes can be compared directly.
std::string asText(std::span<const std::uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A small image with every byte value on every page (0D, 0A, 11, 13, 03, 04 and 00 among
// them), so that a line that is not raw both ways shows at once.
std::vector<std::uint8_t> testImage(int pages) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(pages) * kPage);
    // The multiplier 167 is odd, so over 256 consecutive positions the products modulo 256 hit
    // each value once; the added terms merely shift that order. The shift of 31 per page keeps
    // neighbouring pages different: byte 0 is 13 and byte 256 is 13 + 31 = 44, so a repeated or
    // swapped page changes the CRC input.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i % kPage) * 167 + 13 + (i / kPage) * 31);
    return image;
}

// The high byte goes first: 0x1234 becomes 12 34. The two characters form an initializer list, so
// a zero byte is kept and the result has length two.
std::string crcBytes(std::uint16_t crc) {
    return {static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)};
}

// The device's expected answer to page `page` of `image`: the CRC of everything so far.
std::string answerTo(const std::vector<std::uint8_t>& image, int page, bool final = false) {
    // Pages count from 1 and the CRC is never restarted, so page 3 is answered with the CRC of
    // bytes 0 to 767. The last page adds "FZ", which makes that answer four bytes long where the
    // others have two.
    const auto crc = crc16Modbus(std::span(image).first(static_cast<std::size_t>(page) * kPage));
    return crcBytes(crc) + (final ? "FZ" : "");
}

// Must be called from inside a running test, since the name comes from the current test's info.
// The process ID keeps test programs that run at the same time from sharing a file.
std::string tempPath(const std::string& what) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Parameterised tests have slashes in their suite and test names, which would otherwise be
    // read as directories.
    for (char& c : name)
        if (c == '/') c = '_';
    return ::testing::TempDir() + "qv_sim_" + std::to_string(::getpid()) + "_" + name + "_" + what;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison with the image.
std::string readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// What arrived on the line in answer to something: the bytes, when each read delivered its
// part, and whether the far end hung up.
struct Arrival {
    std::string bytes;
    // One entry per successful read, not per write of the device: two writes that are already
    // queued together can be fetched by one read and then count once.
    std::vector<Clock::time_point> readTimes;
    bool hungUp = false;
    // Has a meaning only together with hungUp: 0 then stands for an end of file, any other value
    // for the error of the failed read.
    int readErrno = 0;

    // Time between the first and the last read; zero when nothing came or when one read brought
    // everything. A reply split by a pause shows as a spread near that pause.
    Clock::duration spread() const {
        return readTimes.empty() ? Clock::duration{} : readTimes.back() - readTimes.front();
    }
};

// The tests' own tool side of the line: opens the port raw (or leaves its setting alone),
// writes with poll, reads with deadlines.
class LineClient {
  public:
    // The master side of a pseudo-terminal the test made itself, taken over as it is.
    struct Adopt {
        int fd;
    };
    explicit LineClient(Adopt adopt) : fd_(adopt.fd) {}
    explicit LineClient(const std::string& path, bool setRaw = true) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        if (setRaw) {
            termios tio{};
            ::tcgetattr(fd_, &tio);
            ::cfmakeraw(&tio);
            tio.c_cc[VMIN] = 0;
            tio.c_cc[VTIME] = 0;
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
        ::tcflush(fd_, TCIOFLUSH);
    }
    ~LineClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    int fd() const { return fd_; }

    // Writes every byte; false when the line refuses (hung up) or stays full for 5 s.
    bool send(std::string_view bytes) {
        // The limit covers the whole call and progress does not renew it. It is looked at when a
        // write takes nothing, so a line that keeps accepting bytes is not cut off.
        const auto giveUp = Clock::now() + 5s;
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n > 0) {
                // A write to a terminal may take just part of the data; the rest goes out on the
                // next turn of the loop.
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            // A full queue and an interrupted call are worth another try; any other error is taken
            // as the line having refused.
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (Clock::now() > giveUp) return false;
            // Waits for room in slices of 50 ms, so the time limit is looked at again soon even if
            // no room appears.
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
        return true;
    }

    // Reads until `count` bytes have arrived, the far end hangs up, or `within` has passed.
    Arrival read(std::size_t count, Clock::duration within = 5s) {
        return collect(Clock::now() + within, count);
    }
    // Everything that arrives in `span` (the far end hanging up ends it early).
    Arrival readFor(Clock::duration span) { return collect(Clock::now() + span, SIZE_MAX); }

  private:
    // Ends on whichever comes first: enough bytes, the deadline, or a hang-up. Bytes that came
    // before a deadline or hang-up are returned too, so callers must check the size or content. A
    // count of 0 returns at once without touching the line, and hungUp then stays false.
    Arrival collect(Clock::time_point until, std::size_t count) {
        Arrival got;
        while (got.bytes.size() < count) {
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) break;
            pollfd p{fd_, POLLIN, 0};
            // Rounded up, because a remainder such as 0.4 ms would become a time-out of 0 and the
            // loop would spin until the deadline.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            // Covers both a time-out and an interrupted poll; the top of the loop decides from the
            // clock whether there is time left.
            if (::poll(&p, 1, static_cast<int>(ms)) <= 0) continue;
            char buffer[4096];
            // Takes no more than was asked for, so surplus bytes stay queued for the next call:
            // with 22 bytes waiting, read(20) leaves 2. Tests depend on this to find bytes that
            // should not be there.
            const std::size_t want = std::min(sizeof buffer, count - got.bytes.size());
            const ssize_t n = ::read(fd_, buffer, want);
            if (n > 0) {
                got.bytes.append(buffer, static_cast<std::size_t>(n));
                got.readTimes.push_back(Clock::now());
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            got.readErrno = n < 0 ? errno : 0;
            got.hungUp = true;  // EIO or end of file: the far end is gone
            break;
        }
        return got;
    }

    int fd_ = -1;
};

// The expected image has exactly as many pages as the device is told to take, so a test that sends
// testImage with the same page count can end as a complete run.
Options smallOptions(int pages = 4) {
    Options options;
    options.pages = pages;
    options.expected = testImage(pages);
    return options;
}

// The tool's own page transfer as the source of the page bytes and the judge of the answers.
struct ToolSide {
    explicit ToolSide(std::span<const std::uint8_t> image) : transfer(image) {}
    // Asks the transfer for 256 single bytes and joins what it sends. The checksum text that the
    // transfer stores and reads back lives in this object, so it carries on from page to page; an
    // answer must therefore be classified after its own page was fetched and before the next one.
    std::string nextPage() {
        std::string page;
        const PageTransfer::Connections line{[&page](std::string b) { page += b; },
                                             [this](std::string t) { crcText = std::move(t); },
                                             [this] { return crcText; }};
        for (std::size_t i = 0; i < kPage; ++i)
            transfer.sendNextByte(line);
        return page;
    }
    PageTransfer transfer;
    // FFFF is the starting value of the Modbus CRC, before any byte has gone through it.
    std::string crcText = "FFFF";
};

// Uses a fresh unit each time, so no earlier piece can influence the verdict. The result is read
// right after ReplyPiece returns, which relies on DeviceFound being called within that call.
bool identifies(const std::string& piece) {
    IdentificationUnit unit;
    bool found = false;
    unit.out.DeviceFound = [&found](const DataValue&) { found = true; };
    unit.ReplyPiece(DataValue(piece));
    return found;
}

// ---- the well-behaved device ------------------------------------------------------------

// The client leaves the line setting as it finds it: every byte value crosses unchanged in
// both directions only because the device made its own end raw.
TEST(SimDeviceTest, ServesAWholeUploadByteExact) {
    Options options = smallOptions(4);
    options.saveTo = tempPath("image.bin");
    const auto image = options.expected;
    // Passes a copy of the options, because the path in saveTo is needed again at the end to read
    // and remove the file.
    auto device = startDevice(options);
    LineClient client(device->portPath(), /*setRaw=*/false);

    ASSERT_TRUE(client.send("VERS"));
    const Arrival reply = client.read(kReply.size());
    EXPECT_EQ(reply.bytes, kReply);
    EXPECT_TRUE(identifies(reply.bytes));

    ToolSide tool(image);
    // Each page goes out after the answer to the previous one was read, as in a real upload, and
    // the transfer must agree with the byte comparison about what the answer means.
    for (int page = 1; page <= 4; ++page) {
        ASSERT_TRUE(client.send(tool.nextPage()));
        const bool final = page == 4;
        const Arrival answer = client.read(final ? 4 : 2);
        EXPECT_EQ(answer.bytes, answerTo(image, page, final)) << "page " << page;
        EXPECT_EQ(tool.transfer.classify(answer.bytes),
                  final ? Answer::FinalAnswer : Answer::PageAcknowledgement)
            << "page " << page;
    }
    EXPECT_TRUE(client.readFor(50ms).bytes.empty());  // nothing beyond the answers
    ASSERT_TRUE(client.send("PUSK"));
    ASSERT_TRUE(device->waitDone(5s));

    const Summary s = device->summary();
    EXPECT_EQ(s.versRequests, 1);
    // 4 pages of 256 bytes; the four letters of "VERS" and of "PUSK" are not part of this count.
    EXPECT_EQ(s.bytesReceived, 1024u);
    EXPECT_EQ(s.pagesAnswered, 4);
    EXPECT_TRUE(s.finalAnswerSent);
    EXPECT_TRUE(s.puskReceived);
    EXPECT_TRUE(s.imageMatches);
    EXPECT_FALSE(s.bytesAfterPusk);
    EXPECT_FALSE(s.hungUp);
    EXPECT_TRUE(s.complete());
    EXPECT_EQ(s.line().rfind("upload complete", 0), 0u) << s.line();
    // The record of received bytes starts after "VERS" but does include "PUSK", unlike the saved
    // file below, which holds the image alone.
    EXPECT_EQ(device->received(), asText(image) + "PUSK");
    EXPECT_EQ(readWholeFile(options.saveTo), asText(image));
    ::unlink(options.saveTo.c_str());
}

// Through a port (Options::port): the device serves the same line on a terminal it did not
// make, here the terminal side of a pseudo-terminal the test holds (as a bench's second adapter
// would be), holds it exclusively, and gives it back with the settings it found.
TEST(SimDeviceTest, ThroughAPortItServesTheLineAndGivesThePortBack) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char name[128] = {};
    ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    LineClient client{LineClient::Adopt{master}};
    // Our own hold on the terminal side, in the cooked mode a terminal starts in.
    const int held = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(held, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u);

    Options options = smallOptions(2);
    options.port = name;
    const auto image = options.expected;
    {
        auto device = startDevice(options);
        EXPECT_EQ(device->portPath(), name);
        EXPECT_THROW(Device{options}, std::exception) << "a second device on a held port";
        ASSERT_TRUE(client.send("VERS"));
        EXPECT_EQ(client.read(kReply.size()).bytes, kReply);  // raw: no echo, no translation
        ToolSide tool(image);
        for (int page = 1; page <= 2; ++page) {
            ASSERT_TRUE(client.send(tool.nextPage()));
            EXPECT_EQ(client.read(page == 2 ? 4 : 2).bytes, answerTo(image, page, page == 2));
        }
        ASSERT_TRUE(client.send("PUSK"));
        ASSERT_TRUE(device->waitDone(5s));
        EXPECT_TRUE(device->summary().complete()) << device->summary().line();
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(held, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    ::close(held);
}

// Reads do not line up with pages: "VERS" and "PUSK" come in halves, and pages come glued to
// each other and cut anywhere.
TEST(SimDeviceTest, CountsBytesNotReads) {
    const auto image = testImage(4);
    auto device = startDevice(smallOptions(4));
    LineClient client(device->portPath());
    const std::string all = asText(image);
    const std::vector<std::string> writes = {"VE",
                                             "RS",
                                             all.substr(0, 1),
                                             all.substr(1, 300),
                                             all.substr(301, 7),
                                             all.substr(308) + "PU",
                                             "SK"};
    std::size_t sent = 0;
    for (const auto& w : writes) {
        ASSERT_TRUE(client.send(w));
        sent += w.size();
        ASSERT_TRUE(device->waitTaken(sent, 5s));  // the device takes each write on its own
    }
    const std::string answers =
        answerTo(image, 1) + answerTo(image, 2) + answerTo(image, 3) + answerTo(image, 4, true);
    EXPECT_EQ(client.read(kReply.size() + answers.size()).bytes, kReply + answers);
    ASSERT_TRUE(device->waitDone(5s));
    EXPECT_TRUE(device->summary().complete()) << device->summary().line();
}

// A test waits for the image bytes a device has taken off the line, not for a while.
TEST(SimDeviceTest, WaitReceivedWakesOnceTheImageBytesHaveCome) {
    const auto image = testImage(2);
    auto device = startDevice(smallOptions(2));
    LineClient client(device->portPath());
    ASSERT_TRUE(client.send("VERS"));
    EXPECT_EQ(client.read(kReply.size()).bytes, kReply);
    // A time limit of zero asks for the present state without waiting.
    EXPECT_FALSE(device->waitReceived(1, 0ms)) << "\"VERS\" is no image byte";
    ASSERT_TRUE(client.send(asText(image).substr(0, 100)));
    EXPECT_TRUE(device->waitReceived(100, 5s));
    // Exactly 100 image bytes were sent, so a wait for one more has to run out; this pins the
    // count from above as the line before does from below.
    EXPECT_FALSE(device->waitReceived(101, 50ms));
}

// Every byte read off the line counts, "VERS" in halves too, and nothing more than was sent.
TEST(SimDeviceTest, WaitTakenCountsEveryByteReadOffTheLine) {
    auto device = startDevice(smallOptions(2));
    LineClient client(device->portPath());
    EXPECT_FALSE(device->waitTaken(1, 0ms));
    ASSERT_TRUE(client.send("VE"));
    EXPECT_TRUE(device->waitTaken(2, 5s));
    EXPECT_FALSE(device->waitTaken(3, 50ms));
    ASSERT_TRUE(client.send("RS"));
    EXPECT_TRUE(device->waitTaken(4, 5s));
    EXPECT_EQ(client.read(kReply.size()).bytes, kReply);
    EXPECT_FALSE(device->waitTaken(5, 50ms));
}

struct VersCase {
    const char* name;
    std::string input;
    // How many replies the input must bring; 0 means the line has to stay silent.
    int requests;
};

// The test framework finds this by argument type and prints the name in its messages instead of
// the raw bytes of the case.
void PrintTo(const VersCase& c, std::ostream* os) {
    *os << c.name;
}

class SimVersScanTest : public ::testing::TestWithParam<VersCase> {};

// With no request expected, the first read asks for 0 bytes and returns at once, so the 200 ms
// window after it is what proves the silence. In the other cases the same window catches a reply
// too many.
TEST_P(SimVersScanTest, AnswersEveryVersItSees) {
    const VersCase& c = GetParam();
    auto device = startDevice(smallOptions());
    LineClient client(device->portPath());
    ASSERT_TRUE(client.send(c.input));
    std::string replies;
    for (int i = 0; i < c.requests; ++i)
        replies += kReply;
    EXPECT_EQ(client.read(replies.size(), 2s).bytes, replies);
    EXPECT_TRUE(client.readFor(200ms).bytes.empty());
    EXPECT_EQ(device->summary().versRequests, c.requests);
    EXPECT_EQ(device->summary().bytesReceived, 0u);
}

// "VEVERS" checks that a broken match can begin again at the second V. In "VERSVERS" the second
// word still counts as a request because no image byte has come before it. The case name becomes
// part of the test name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Inputs, SimVersScanTest,
                         ::testing::Values(VersCase{"Plain", "VERS", 1},
                                           VersCase{"AfterLineNoise", "\r\n\xFFxVERS", 1},
                                           VersCase{"AfterAFalseStart", "VEVERS", 1},
                                           VersCase{"LowerCaseIsNotACommand", "vers", 0},
                                           VersCase{"AskedTwiceBeforeTheImage", "VERSVERS", 2}),
                         [](const auto& param) { return std::string(param.param.name); });

// The device holds its own end of the line, so the tool may close the port and open it again
// (as the window does when the port is chosen again) and carry on.
TEST(SimDeviceTest, LineSurvivesTheToolReopeningThePort) {
    const auto image = testImage(2);
    auto device = startDevice(smallOptions(2));
    {
        // Lives in its own block so that its descriptor is closed before the second client opens
        // the port; otherwise the line would never be without a tool.
        LineClient first(device->portPath());
        ASSERT_TRUE(first.send("VERS"));
        EXPECT_EQ(first.read(kReply.size()).bytes, kReply);
    }
    LineClient client(device->portPath());
    ASSERT_TRUE(client.send("VERS"));
    EXPECT_EQ(client.read(kReply.size()).bytes, kReply);
    ASSERT_TRUE(client.send(asText(image).substr(0, kPage)));
    EXPECT_EQ(client.read(2).bytes, answerTo(image, 1));
    // The rest of the image and "PUSK" go out in one write, so the device has to find the page end
    // inside it. The answer has four bytes because page 2 is the last.
    ASSERT_TRUE(client.send(asText(image).substr(kPage) + "PUSK"));
    EXPECT_EQ(client.read(4).bytes, answerTo(image, 2, true));
    ASSERT_TRUE(device->waitDone(5s));
    const Summary s = device->summary();
    EXPECT_EQ(s.versRequests, 2);
    EXPECT_TRUE(s.complete()) << s.line();
}

// The answers follow what arrived, not what was expected; the summary tells the difference.
TEST(SimDeviceTest, AnswersWhatArrivedAndReportsAnImageThatDiffers) {
    auto sent = testImage(2);
    // Byte 300 is the 45th byte of page 2, so page 1 is answered as usual and the difference first
    // shows in the CRC of page 2.
    sent[300] ^= 0x01;
    auto device = startDevice(smallOptions(2));
    LineClient client(device->portPath());
    ASSERT_TRUE(client.send("VERS" + asText(sent)));
    // Both answers are computed from the altered image: the device reports the CRC of what it got
    // and still sends "FZ" on the last page. That is 20 + 2 + 4 bytes in all.
    EXPECT_EQ(client.read(kReply.size() + 6).bytes,
              kReply + answerTo(sent, 1) + answerTo(sent, 2, true));
    ASSERT_TRUE(client.send("PUSK"));
    ASSERT_TRUE(device->waitDone(5s));
    const Summary s = device->summary();
    EXPECT_TRUE(s.puskReceived);
    EXPECT_FALSE(s.imageMatches);
    EXPECT_FALSE(s.complete());
}

TEST(SimDeviceTest, BytesAfterPuskSpoilACompleteRun) {
    const auto image = testImage(1);
    auto device = startDevice(smallOptions(1));
    LineClient client(device->portPath());
    ASSERT_TRUE(client.send("VERS" + asText(image)));
    EXPECT_EQ(client.read(kReply.size() + 4).bytes, kReply + answerTo(image, 1, true));
    ASSERT_TRUE(client.send("PUSK"));
    ASSERT_TRUE(device->waitDone(5s));
    EXPECT_TRUE(device->summary().complete());
    ASSERT_TRUE(client.send("\r"));
    test::waitUntil([&] { return device->summary().bytesAfterPusk; }, 5s);
    const Summary s = device->summary();
    EXPECT_TRUE(s.bytesAfterPusk);
    EXPECT_FALSE(s.complete());
    EXPECT_EQ(device->received(), asText(image) + "PUSK\r");
}

// Stopping a device that never saw an upload must return, and so must a second stop and the
// destruction after it. Options without pages are refused by the constructor, before there is a
// line to open.
TEST(SimDeviceTest, StopsWithoutARunAndRefusesBadOptions) {
    {
        auto device = startDevice(smallOptions());
        EXPECT_FALSE(device->waitDone(10ms));
        device->stop();
        device->stop();
    }
    Options noPages = smallOptions();
    noPages.pages = 0;
    EXPECT_THROW(Device{noPages}, std::invalid_argument);
}

TEST(SimDeviceTest, DefaultExpectationIsTheEmbeddedImage) {
    // The expected image is left unset here, which makes the device compare with the start of the
    // embedded image, cut to the number of pages asked for.
    Options options;
    options.pages = 2;
    const auto image = embeddedImage();
    const std::vector<std::uint8_t> firstTwo(image.begin(), image.begin() + 2 * kPage);
    auto device = startDevice(options);
    LineClient client(device->portPath());
    // Request, image and "PUSK" go out as one string of 520 bytes, and the answers stay unread on
    // the line; the device has to finish all the same.
    ASSERT_TRUE(client.send("VERS" + asText(firstTwo) + "PUSK"));
    ASSERT_TRUE(device->waitDone(5s));
    EXPECT_TRUE(device->summary().complete()) << device->summary().line();
}

TEST(SimFaultNamesTest, EveryFaultHasANameThatReadsBack) {
    // The names are matched without regard to case or separators in the spellings tried here,
    // while the start of a name, such as "wrong", is not accepted for the whole.
    for (Fault fault : kAllFaults)
        EXPECT_EQ(parseFault(faultName(fault)), fault);
    EXPECT_EQ(parseFault("WrongCrc"), Fault::WrongCrc);
    EXPECT_EQ(parseFault("SILENT_FROM"), Fault::SilentFrom);
    EXPECT_EQ(parseFault("wrong"), std::nullopt);
}

// ---- faults, as the tool sees them on the line -------------------------------------------

constexpr auto kPause = 300ms;

// What the client expects in answer to one thing it sends: by default, nothing at all.
struct Expect {
    std::string bytes;               // exactly these bytes
    // Takes precedence over bytes: when it is not zero, the number of bytes is compared and their
    // values are not.
    std::size_t anyBytes = 0;        // when set: this many bytes of any value instead
    bool hangUp = false;             // then the far end hangs up
    // Checked through the spread of the read times, so the two pieces have to arrive in separate
    // reads.
    bool split = false;              // in two pieces, a pause apart
    bool late = false;               // not before a pause has passed
    // Left empty when the step has no verdict to check; the same holds for identifies below.
    std::optional<Answer> judged;    // how the tool's page transfer classifies it
    std::optional<bool> identifies;  // whether the identification unit recognises it

    static Expect nothing() { return Expect(); }
    static Expect of(std::string b) {
        return Expect().with([&](Expect& e) { e.bytes = b; });
    }
    static Expect anyOf(std::size_t n) {
        return Expect().with([&](Expect& e) { e.anyBytes = n; });
    }
    static Expect hangingUp() {
        return Expect().with([](Expect& e) { e.hangUp = true; });
    }
    Expect judgedAs(Answer a) const {
        return with([&](Expect& e) { e.judged = a; });
    }
    Expect identifying(bool yes) const {
        return with([&](Expect& e) { e.identifies = yes; });
    }
    Expect inTwoPieces() const {
        return with([](Expect& e) { e.split = true; });
    }
    Expect afterAPause() const {
        return with([](Expect& e) { e.late = true; });
    }
    Expect thenHangingUp() const {
        return with([](Expect& e) { e.hangUp = true; });
    }

  private:
    template <typename F>
    Expect with(F change) const {
        // Works on a copy, so a chained call such as of(...).judgedAs(...) builds a new value at
        // each link and the expectation it started from is unchanged.
        Expect e = *this;
        change(e);
        return e;
    }
};

// One thing the tool sends and all that may come back before the next is sent. A step of exactly
// 256 bytes is taken for a page by the test loop.
struct Step {
    std::string send;
    Expect expect;
    bool stalls = false;  // the line takes these bytes only after a pause
};

// What the device's own summary must say once the steps have been played. The cases fill it by
// position: {true, 4, true, false} is a complete run with 4 pages answered, a matching image and
// no hang-up.
struct Outcome {
    bool complete;
    int pagesAnswered;
    bool imageMatches;
    bool hungUp;
};

struct FaultCase {
    const char* name;
    Fault fault;
    // Counted from 1 like the pages; 0 puts the fault right after the reply to "VERS". Cases whose
    // fault concerns no page pass 1.
    int faultPage;
    // Turns the well-behaved exchange (steps: "VERS", pages 1 to 4, "PUSK") into this one.
    std::function<void(std::vector<Step>&, const std::vector<std::uint8_t>& image)> edit;
    Outcome outcome;
};

constexpr int kFaultPages = 4;

// The position in the list equals the page number: step 0 is "VERS", steps 1 to 4 are the pages
// and step 5 is "PUSK". The edits of the fault cases address steps by these numbers, so a step
// added here would shift them all.
std::vector<Step> wellBehavedExchange(const std::vector<std::uint8_t>& image) {
    std::vector<Step> steps;
    steps.push_back({"VERS", Expect::of(kReply).identifying(true)});
    for (int page = 1; page <= kFaultPages; ++page) {
        const bool final = page == kFaultPages;
        steps.push_back({asText(image).substr((page - 1) * kPage, kPage),
                         Expect::of(answerTo(image, page, final))
                             .judgedAs(final ? Answer::FinalAnswer : Answer::PageAcknowledgement)});
    }
    steps.push_back({"PUSK", Expect::nothing()});
    return steps;
}

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class SimFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimFaultTest, TheLineShowsTheFault) {
    const FaultCase& c = GetParam();
    const auto image = testImage(kFaultPages);
    Options options = smallOptions(kFaultPages);
    options.fault = c.fault;
    options.faultPage = c.faultPage;
    options.pause = kPause;
    // Must agree with the 5000 bytes that the noise case expects.
    options.noiseBytes = 5000;
    auto device = startDevice(options);
    LineClient client(device->portPath());

    std::vector<Step> steps = wellBehavedExchange(image);
    c.edit(steps, image);
    ToolSide tool(image);  // follows the pages sent, to judge answers as the tool would
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        const Expect& e = step.expect;
        // Moves the tool's own CRC forward before the answer is judged. "VERS" and "PUSK" have
        // four bytes and leave it alone.
        if (step.send.size() == kPage) tool.nextPage();
        const auto sendingAt = Clock::now();
        ASSERT_TRUE(client.send(step.send));
        const auto sentAt = Clock::now();
        if (step.stalls) {
            // Half the pause is enough, because part of it may have passed while the previous step
            // listened for surplus bytes: of 300 ms, 50 may be gone, and 150 are asked for.
            EXPECT_GE(sentAt - sendingAt, kPause / 2);
        }
        const std::size_t want = e.anyBytes ? e.anyBytes : e.bytes.size();
        Arrival got = client.read(want);
        if (!got.hungUp) {
            // Listens on after the expected bytes, so that a surplus byte ends up in the
            // comparison. A hang-up gets up to 5 s and ends the wait when it comes; expected
            // silence is watched for 250 ms, since there is no other evidence for it. The read
            // times of this tail are not merged, so the spread checked below covers the expected
            // bytes alone.
            Arrival tail = client.readFor(e.hangUp ? 5s : (want == 0 ? 250ms : 50ms));
            got.bytes += tail.bytes;
            got.hungUp = tail.hungUp;
            got.readErrno = tail.readErrno;
        }
        if (e.anyBytes) {
            EXPECT_EQ(got.bytes.size(), e.anyBytes);
        } else {
            EXPECT_EQ(got.bytes, e.bytes);
        }
        EXPECT_EQ(got.hungUp, e.hangUp);
        if (e.hangUp) {
            // A read can report a vanished far end either as EIO or as a plain end of file, so
            // both are accepted.
            EXPECT_TRUE(got.readErrno == EIO || got.readErrno == 0) << got.readErrno;
            EXPECT_FALSE(client.send("x"));  // writing to a line whose far end is gone fails
            break;
        }
        if (e.split) {
            EXPECT_GE(got.spread(), kPause / 2);
        }
        // Measured from the end of sending, so time spent getting the page onto the line does not
        // count as the device's delay.
        if (e.late && !got.readTimes.empty()) {
            EXPECT_GE(got.readTimes.front() - sentAt, kPause / 2);
        }
        if (e.judged) {
            // Judged after the tail was added; with a surplus byte the tool sees three bytes, not
            // a good answer followed by something else.
            EXPECT_EQ(tool.transfer.classify(got.bytes), *e.judged);
        }
        if (e.identifies) {
            EXPECT_EQ(identifies(got.bytes), *e.identifies);
        }
    }

    // A run that is complete or hung up must be reported as done. For the others the summary is
    // read as it stands after the last step.
    if (c.outcome.complete || c.outcome.hungUp) {
        EXPECT_TRUE(device->waitDone(5s));
    }
    const Summary s = device->summary();
    EXPECT_EQ(s.complete(), c.outcome.complete) << s.line();
    EXPECT_EQ(s.pagesAnswered, c.outcome.pagesAnswered) << s.line();
    EXPECT_EQ(s.imageMatches, c.outcome.imageMatches) << s.line();
    EXPECT_EQ(s.hungUp, c.outcome.hungUp) << s.line();
}

using Steps = std::vector<Step>;
using Image = std::vector<std::uint8_t>;

// Each edit changes the steps that the fault touches and leaves the rest, so the untouched steps
// also prove that the device behaves again afterwards. Where the tool could not go on, the list is
// cut short with resize.
const FaultCase kFaultCases[] = {
    {"None", Fault::None, 1, [](Steps&, const Image&) {}, {true, 4, true, false}},
    {"NoReply",
     Fault::NoReply,
     1,
     [](Steps& s, const Image&) {
         s[0].expect = Expect::nothing();
         s[1].expect = Expect::nothing();  // a page is no request either: still nothing
         s.resize(2);
     },
     {false, 0, false, false}},
    {"GarbageReply",
     Fault::GarbageReply,
     1,
     [](Steps& s, const Image&) {
         // The device goes on with the upload after the unusable reply, so this run still ends
         // complete although the identification fails.
         s[0].expect = Expect::of(std::string(kGarbageReply)).identifying(false);
     },
     {true, 4, true, false}},
    {"SplitReply",
     Fault::SplitReply,
     1,
     [](Steps& s, const Image&) { s[0].expect = Expect::of(kReply).inTwoPieces(); },
     {true, 4, true, false}},
    {"PercentReply",
     Fault::PercentReply,
     1,
     [](Steps& s, const Image&) {
         s[0].expect = Expect::of("QUORVALINDA KV%2D5 1.1").identifying(true);
     },
     {true, 4, true, false}},
    {"WrongCrcThenRightAgain",
     Fault::WrongCrc,
     2,
     [](Steps& s, const Image& image) {
         // The running CRC over the first 512 bytes with every bit inverted, for example EDCB in
         // place of 1234. Step 3 keeps its normal expectation, which shows that the wrong value
         // was sent once and not carried into the next page.
         const auto crc = crc16Modbus(std::span(image).first(2 * kPage));
         s[2].expect = Expect::of(crcBytes(static_cast<std::uint16_t>(crc ^ 0xFFFF)))
                           .judgedAs(Answer::Mismatch);
     },
     {true, 4, true, false}},
    {"ExtraByte",
     Fault::ExtraByte,
     2,
     [](Steps& s, const Image& image) {
         s[2].expect = Expect::of(answerTo(image, 2) + "\r").judgedAs(Answer::Mismatch);
     },
     {true, 4, true, false}},
    {"ExtraByteAfterTheFinalAnswer",
     Fault::ExtraByte,
     4,
     [](Steps& s, const Image& image) {
         // Five bytes arrive: CRC, "FZ" and the surplus one. The tool no longer recognises the
         // final answer, yet "PUSK" follows and the device counts the run as complete.
         s[4].expect = Expect::of(answerTo(image, 4, true) + "\r").judgedAs(Answer::Mismatch);
     },
     {true, 4, true, false}},
    {"SplitAnswer",
     Fault::SplitAnswer,
     2,
     [](Steps& s, const Image& image) {
         s[2].expect = Expect::of(answerTo(image, 2)).inTwoPieces();
     },
     {true, 4, true, false}},
    {"SilentFromPage3",
     Fault::SilentFrom,
     3,
     [](Steps& s, const Image&) {
         // Pages 3 and 4 are both sent and both stay unanswered. Without "PUSK" the run is
         // incomplete, with 2 pages answered but a matching image.
         s[3].expect = Expect::nothing();
         s[4].expect = Expect::nothing();
         s.resize(5);  // the tool would have given up; the device still took every byte
     },
     {false, 2, true, false}},
    {"HangUpAtPage2",
     Fault::HangUp,
     2,
     [](Steps& s, const Image&) {
         // Page 2 gets no answer before the line goes, hence one page answered in the outcome and
         // no step after this one.
         s[2].expect = Expect::hangingUp();
         s.resize(3);
     },
     {false, 1, false, true}},
    {"HangUpAfterVers",
     Fault::HangUp,
     0,
     [](Steps& s, const Image&) {
         // Keeps the reply and its identification check and adds the hang-up: the 20 bytes must
         // still be readable before the line ends.
         s[0].expect = s[0].expect.thenHangingUp();
         s.resize(1);
     },
     {false, 0, false, true}},
    {"EarlyFinal",
     Fault::EarlyFinal,
     2,
     [](Steps& s, const Image& image) {
         s[2].expect = Expect::of(answerTo(image, 2, true)).judgedAs(Answer::FinalAnswer);
         // Page 2 was answered as if it were the last, so the tool would send "PUSK" next. It
         // replaces page 3, and the cut to four steps drops page 4 and the original "PUSK". The
         // device then has 512 of 1024 image bytes, so the image does not match.
         s[3] = {"PUSK", Expect::nothing()};
         s.resize(4);
     },
     {false, 2, false, false}},
    {"LateAnswer",
     Fault::LateAnswer,
     2,
     [](Steps& s, const Image& image) {
         s[2].expect = Expect::of(answerTo(image, 2)).afterAPause();
     },
     {true, 4, true, false}},
    {"PuskReply",
     Fault::PuskReply,
     1,
     [](Steps& s, const Image&) {
         // Step 5 is "PUSK", which normally brings nothing. A text that comes back there is no
         // page answer, but it does not make the run incomplete.
         s[5].expect = Expect::of(std::string(kPuskReply)).judgedAs(Answer::Mismatch);
     },
     {true, 4, true, false}},
    {"NoiseInsteadOfPage2",
     Fault::Noise,
     2,
     [](Steps& s, const Image&) { s[2].expect = Expect::anyOf(5000).judgedAs(Answer::Mismatch); },
     {true, 3, true, false}},
    {"StopReadingAfterPage2",
     Fault::StopReading,
     2,
     [](Steps& s, const Image&) { s[3].stalls = true; },
     {true, 4, true, false}},
    {"StopReadingAfterVers",
     Fault::StopReading,
     0,
     [](Steps& s, const Image&) { s[1].stalls = true; },
     {true, 4, true, false}},
};

INSTANTIATE_TEST_SUITE_P(Faults, SimFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& param) { return std::string(param.param.name); });

// How the reply to "VERS" can be made to come: echoed first, cut where asked, followed by a
// stray line end, or by a line end every pause until the first image byte. Each part comes a
// pause after the one before it.
TEST(SimReplyTest, EchoCutStrayAndChatterComeAsAsked) {
    struct Case {
        const char* name;
        void (*set)(Options&);
        std::string first;  // what comes first, at once
        std::string rest;   // what comes a pause later
    };
    const std::string reply = kReply;
    const Case cases[] = {
        {"echo", [](Options& o) { o.echo = kPause; }, "VERS", reply},
        {"split after one byte",
         [](Options& o) {
             o.fault = Fault::SplitReply;
             o.splitAt = 1;
         },
         reply.substr(0, 1), reply.substr(1)},
        {"split after eleven bytes",
         [](Options& o) {
             o.fault = Fault::SplitReply;
             o.splitAt = 11;
         },
         reply.substr(0, 11), reply.substr(11)},
        {"stray line end", [](Options& o) { o.strayLineEnd = kPause; }, reply, "\r\n"},
        {"chatter", [](Options& o) { o.fault = Fault::Chatter; }, reply, "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options = smallOptions();
        options.pause = kPause;
        c.set(options);
        auto device = startDevice(options);
        LineClient client(device->portPath());
        const auto sent = Clock::now();
        ASSERT_TRUE(client.send("VERS"));
        const Arrival first = client.read(c.first.size());
        EXPECT_EQ(first.bytes, c.first);
        EXPECT_LT(Clock::now() - sent, kPause / 2);
        const Arrival rest = client.read(c.rest.size());
        EXPECT_EQ(rest.bytes, c.rest);
        EXPECT_GE(Clock::now() - sent, kPause / 2);
    }
}

// A chattering device stops once the upload begins: after the first page only its answer comes.
TEST(SimReplyTest, ChatterEndsWithTheFirstImageByte) {
    const auto image = testImage(kFaultPages);
    Options options = smallOptions(kFaultPages);
    options.fault = Fault::Chatter;
    options.pause = 20ms;
    auto device = startDevice(options);
    LineClient client(device->portPath());
    ASSERT_TRUE(client.send("VERS"));
    EXPECT_EQ(client.read(kReply.size() + 4).bytes, kReply + "\r\n\r\n");
    ASSERT_TRUE(client.send(asText(image).substr(0, kPage)));
    const std::string after = client.readFor(300ms).bytes;
    // At most one line end that was on its way, then the page's answer and nothing more.
    const std::string answer = answerTo(image, 1, false);
    EXPECT_TRUE(after == answer || after == "\r\n" + answer) << after.size();
}

// ---- pacing ------------------------------------------------------------------------------

// A paced exchange takes at least the line's own time; the precision is the benchmark's.
TEST(SimPacingTest, APacedRunTakesNoLessThanTheLine) {
    constexpr int kPages = 3;
    const auto image = testImage(kPages);
    Options options = smallOptions(kPages);
    options.paced = true;
    auto device = startDevice(options);
    LineClient client(device->portPath());

    const auto begin = Clock::now();
    ASSERT_TRUE(client.send("VERS"));
    ASSERT_EQ(client.read(kReply.size()).bytes, kReply);
    for (int page = 1; page <= kPages; ++page) {
        const bool final = page == kPages;
        ASSERT_TRUE(client.send(asText(image).substr((page - 1) * kPage, kPage)));
        ASSERT_EQ(client.read(final ? 4 : 2).bytes, answerTo(image, page, final));
    }
    const auto elapsed = Clock::now() - begin;
    // The bytes of both directions added up, as the exchange takes turns: 4 + 20 + 768 + 4 + 4 =
    // 800. At ten bits each and 38462 bits per second that is about 208 ms, the least the run may
    // take.
    const std::size_t lineBytes = 4 + kReply.size() + kPages * kPage + 2 * (kPages - 1) + 4;
    EXPECT_GE(elapsed, lineTime(lineBytes));
}

// Behind a latency timer every reply still comes whole and exact, some of them in two parts
// (a 20-byte reply takes 5 ms on the line, so about one in three straddles a 16 ms tick), and
// the host never sees more parts than the device counts; the adapter holds each reply's end
// for less than a tick.
TEST(SimLatencyTest, RepliesComeWholeInAsManyPartsAsTheDeviceCounts) {
    constexpr int kReplies = 30;
    Options options;
    options.latency = 16ms;
    // A fixed seed, so that whatever the device draws at random starts from the same point in each
    // run.
    options.seed = 7;
    auto device = startDevice(options);
    LineClient client(device->portPath());
    int partsSeen = 0;
    for (int i = 0; i < kReplies; ++i) {
        ASSERT_TRUE(client.send("VERS"));
        // The next request waits for the whole reply, so two replies can never share a read and
        // the parts can be counted per reply.
        const Arrival got = client.read(kReply.size());
        ASSERT_EQ(got.bytes, kReply) << i;
        partsSeen += static_cast<int>(got.readTimes.size());
    }
    const Summary summary = device->summary();
    EXPECT_EQ(summary.versRequests, kReplies);
    EXPECT_GT(summary.answersSplit, 0) << summary.line();
    EXPECT_LE(summary.answersSplit, kReplies) << summary.line();
    // A split adds at most one part, so 30 replies with 8 splits can give up to 38 reads. It is an
    // upper bound because the host may fetch both parts of a reply with one read.
    EXPECT_LE(partsSeen, kReplies + summary.answersSplit) << summary.line();
    EXPECT_LT(summary.adapterHold, kReplies * 16ms) << summary.line();
    EXPECT_LE(summary.answerDelay, kReplies * 16ms) << summary.line();
    EXPECT_NE(summary.line().find("answers split"), std::string::npos) << summary.line();
}

// Ten bits for each of 38462 bytes at 38462 bits per second is exactly 10 s, so the expected value
// needs no rounding.
TEST(SimPacingTest, LineTimeIsTenBitsAByteAt38462) {
    EXPECT_EQ(lineTime(38462), std::chrono::nanoseconds(10'000'000'000));
    EXPECT_EQ(lineTime(0), std::chrono::nanoseconds(0));
}

// ---- the quorvalinda-devsim program -------------------------------------------------------

// Runs quorvalinda-devsim with its standard output on a pipe; ends it if a test leaves it.
class DevsimProgram : public test::Process {
  public:
    explicit DevsimProgram(std::vector<std::string> args)
        : Process({.argv = withProgram(std::move(args)),
                   .err = Output::into(STDERR_FILENO),
                   .ownGroup = true}) {}

    // The next line on its standard output (without the line end), or nothing at its end.
    std::optional<std::string> readLine() { return Process::readLine(10s); }
    // The exit code, or -1 if it has not ended within 30 s.
    int wait() { return Process::wait(30s).value_or(-1); }

  private:
    // Puts the program's path in front as the first argument, so that tests list just the options.
    static std::vector<std::string> withProgram(std::vector<std::string> args) {
        args.insert(args.begin(), QV_DEVSIM_PROGRAM);
        return args;
    }
};

TEST(SimProgramTest, ServesAFullUploadOfTheEmbeddedImage) {
    const std::string save = tempPath("image.bin");
    DevsimProgram program({"--save", save, "--timeout", "60", "--linger-ms", "50"});
    // The port path is the first line printed and tells that the line can be opened; reading it
    // first also leaves the summary as the next line.
    const auto port = program.readLine();
    ASSERT_TRUE(port.has_value());
    ASSERT_EQ(port->rfind("/dev/", 0), 0u) << *port;

    LineClient client(*port);
    ASSERT_TRUE(client.send("VERS"));
    ASSERT_EQ(client.read(kReply.size()).bytes, kReply);
    const auto image = embeddedImage();
    ASSERT_EQ(image.size(), 1016 * kPage);
    // Carried along byte by byte. Computing each answer from the start of the image would run over
    // about 132 million bytes for 1016 pages of growing length.
    std::uint16_t crc = 0xFFFF;
    for (std::size_t page = 0; page < 1016; ++page) {
        const auto bytes = image.subspan(page * kPage, kPage);
        for (std::uint8_t b : bytes)
            crc = crc16ModbusStep(crc, b);
        ASSERT_TRUE(client.send(asText(bytes)));
        // Pages count from 0 in this loop, so the last of 1016 is 1015; the message adds 1 to give
        // the page number used elsewhere.
        const bool final = page == 1015;
        ASSERT_EQ(client.read(final ? 4 : 2).bytes, crcBytes(crc) + (final ? "FZ" : ""))
            << "page " << page + 1;
    }
    ASSERT_TRUE(client.send("PUSK"));

    const auto summary = program.readLine();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->rfind("upload complete", 0), 0u) << *summary;
    EXPECT_EQ(program.wait(), 0);
    EXPECT_EQ(readWholeFile(save), asText(image));
    ::unlink(save.c_str());
}

struct ProgramCase {
    const char* name;
    std::vector<std::string> args;
    // Plays the tool's part once the port is open. It may also signal the program, or do nothing
    // and let the program end on its own.
    std::function<void(DevsimProgram&, LineClient&)> act;
    const char* summaryHas;
    int exitCode;
};

void PrintTo(const ProgramCase& c, std::ostream* os) {
    *os << c.name;
}

class SimProgramEndTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(SimProgramEndTest, EndsWithASummaryAndItsExitCode) {
    const ProgramCase& c = GetParam();
    DevsimProgram program(c.args);
    const auto port = program.readLine();
    ASSERT_TRUE(port.has_value());
    {
        // The client stays open until the summary has been read, so closing the port cannot be
        // what ends the run.
        LineClient client(*port);
        c.act(program, client);
        const auto summary = program.readLine();
        ASSERT_TRUE(summary.has_value());
        EXPECT_NE(summary->find(c.summaryHas), std::string::npos) << *summary;
    }
    // Waits after the summary, since the program prints it before it exits.
    EXPECT_EQ(program.wait(), c.exitCode);
}

void sendVers(DevsimProgram&, LineClient& client) {
    client.send("VERS");
}

// The cases here end without a good result for different reasons and all give exit code 1; 0 is
// kept for a complete upload and 2 for options that are refused.
const ProgramCase kProgramCases[] = {
    {"HangUp", {"--fault", "hang-up", "--fault-page", "0"}, sendVers, "hung up", 1},
    {"Terminated",
     {"--pages", "2"},
     [](DevsimProgram& program, LineClient& client) {
         client.send("VERS");
         // Reading the reply first makes sure that the request was counted before the signal
         // arrives; otherwise the summary could say 0 VERS.
         client.read(kReply.size());
         program.signal(SIGTERM);
     },
     "upload incomplete: 1 VERS, 0 image bytes",
     1},
    {"TimedOut",
     {"--timeout", "0.2"},
     [](DevsimProgram&, LineClient&) {},
     "upload incomplete: 0 VERS",
     1},
    {"ImageThatDiffers",
     {"--pages", "1", "--linger-ms", "0"},
     [](DevsimProgram&, LineClient& client) {
         // One page of the same byte: right in length, so the run reaches "PUSK", but different in
         // content from the embedded image.
         client.send("VERS" + std::string(kPage, '\x55') + "PUSK");
     },
     "PUSK received, image differs",
     1},
    {"SaveFails",
     {"--pages", "1", "--linger-ms", "0", "--save", "/nonexistent-dir/image.bin"},
     [](DevsimProgram&, LineClient& client) {
         // The upload itself is correct and the image matches, so the exit code of 1 comes from
         // the failed save alone.
         client.send("VERS" + asText(embeddedImage().first(kPage)) + "PUSK");
     },
     "image matches, error: cannot save",
     1},
};

INSTANTIATE_TEST_SUITE_P(Ends, SimProgramEndTest, ::testing::ValuesIn(kProgramCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(SimProgramTest, RejectsAnUnknownFaultBeforeOpeningAnything) {
    DevsimProgram program({"--fault", "sometimes"});
    // No line at all means that not even a port path was printed: the option is refused before a
    // device is started.
    EXPECT_EQ(program.readLine(), std::nullopt);
    EXPECT_EQ(program.wait(), 2);
}

}  // namespace
}  // namespace qv::sim
