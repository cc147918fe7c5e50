// The serial link on real pseudo-terminals: the test holds the master end and plays the device.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serial/serial.h"
#include "support/cpu_time.h"
#include "support/far_end.h"
#include "support/scratch_dir.h"

namespace qv_test {
std::string lineSummary(int fd);  // serial_termios2.cpp
}

namespace qv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Generous: how long a test waits for an outcome before it gives up.
constexpr auto kPatience = 5s;
// How long a test watches for something that must not happen.
constexpr auto kQuiet = 100ms;

const std::string kOurLine =
    "ospeed=38462 ispeed=38462 bother cs8 -parenb -cstopb -crtscts cread clocal -ixon -ixoff "
    "-ixany -icrnl -inlcr -igncr -istrip -parmrk -opost -icanon -echo -isig -iexten vmin=0 "
    "vtime=0";

std::string allByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

// The far end with a descriptor of the port's side held as well: the line outlives the port's
// closes and its settings can be read from the far side.
struct Pty : test::FarEnd {
    Pty() : FarEnd(Hold::Line) {}
};

// Sets the slave's line as an earlier program might have left it.
void leaveLine(int fd, const std::function<void(termios&)>& change) {
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    change(t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
}

bool hasInputFlag(int fd, tcflag_t flag) {
    termios t{};
    return ::tcgetattr(fd, &t) == 0 && (t.c_iflag & flag) != 0;
}

// True when a descriptor of our own can take the path's lock right now (then lets go).
bool lockIsFree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

int exclusiveFlag(int fd) {
    int exclusive = -1;
    ::ioctl(fd, TIOCGEXCL, &exclusive);
    return exclusive;
}

int openDescriptorCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (::readdir(dir) != nullptr)
        ++count;
    ::closedir(dir);
    return count;
}

// The pieces a port raised, in order, from its reader thread.
class Pieces {
  public:
    void add(const std::string& piece) {
        std::lock_guard lock(mutex_);
        pieces_.push_back(piece);
        bytes_ += piece.size();
        changed_.notify_all();
    }
    bool waitForBytes(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return bytes_ >= count; });
    }
    bool waitForPieces(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return pieces_.size() >= count; });
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return pieces_;
    }
    std::string joined() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& piece : pieces_)
            all += piece;
        return all;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> pieces_;
    std::size_t bytes_ = 0;
};

// ---- Port names ----

struct NameCase {
    std::string name;
    std::int32_t number;
};

TEST(SerialPortNames, PosixNamesAndTheirNumbers) {
    const std::vector<NameCase> cases = {
        {"/dev/ttyUSB0", 1},
        {"/dev/ttyS4", 5},
        {"/dev/pts/7", 8},
        {"/dev/ttyACM", 1},
        {"/dev/serial/by-id/usb-Maker_Adapter-if00-port0", 1},
        {"/dev/x254", 255},
        {"/dev/x300", 255},
        {"/dev/x99999999999999999999999", 255},
        {"/dev/x007", 8},
        {"/dev/..x", 1},  // ".." only as a whole component is refused
        {"/dev/./ttyS1", 2},
        {"", 0},
        {"ttyUSB0", 0},
        {"dev/ttyUSB0", 0},
        {"./ttyUSB0", 0},
        {"/tmp/ttyUSB0", 0},
        {"/device/ttyUSB0", 0},
        {"//dev/ttyUSB0", 0},
        {"/dev", 0},
        {"/dev/", 0},
        {"/dev/.", 0},
        {"/dev/../etc/passwd", 0},
        {"/dev/pts/../ttyS0", 0},
        {"/dev/ttyS0/..", 0},
        {std::string("/dev/ttyS0\0/x", 13), 0},
        {"COM1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(posixPortNumber(c.name), c.number) << c.name;
}

TEST(SerialPortNames, ComNamesAndTheirNumbers) {
    const std::vector<NameCase> cases = {
        {"COM1", 1},
        {"COM255", 255},
        {"com5", 5},
        {"CoM12", 12},
        {"COM7x", 7},
        {"COM007", 7},
        {"COM", 0},
        {"COM0", 0},
        {"COM256", 0},
        {"COM1000", 0},
        {"CNCA0", 0},
        {"", 0},
        {"CO", 0},
        {"COMx1", 0},
        {"COM 1", 0},
        {"XCOM1", 0},
        {"COM-1", 0},
        {"COM99", 99},
        {"C0M1", 0},
        {"COM\xc9"
         "1",
         0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(comPortNumber(c.name), c.number) << c.name;
}

// ---- The port on a pseudo-terminal ----

class SerialOnPty : public ::testing::Test {
  protected:
    void SetUp() override { makePort({}); }

    void makePort(SerialOptions options) {
        port_.reset();
        options.sysfsRoot = "/nonexistent-sysfs";  // leave the machine's own ports alone
        port_ = std::make_unique<SerialPort>(options);
        port_->received = [this](const std::string& piece) { pieces_.add(piece); };
        port_->openResult = [this](std::int32_t number) { results_.push_back(number); };
    }

    // Opens `name` and returns the one openResult it raised (0 when there was not exactly one).
    std::int32_t openAndResult(const std::string& name) {
        results_.clear();
        port_->open(name);
        EXPECT_EQ(results_.size(), 1u) << name;
        return results_.size() == 1 ? results_.front() : 0;
    }
    void openPty() { ASSERT_EQ(openAndResult(pty_.path()), posixPortNumber(pty_.path())); }

    Pty pty_;
    Pieces pieces_;
    std::vector<std::int32_t> results_;
    std::unique_ptr<SerialPort> port_;
};

TEST_F(SerialOnPty, OpenRaisesThePortNumberAndSetsTheLine) {
    ASSERT_GT(posixPortNumber(pty_.path()), 0);
    EXPECT_EQ(openAndResult(pty_.path()), posixPortNumber(pty_.path()));
    EXPECT_TRUE(port_->isOpen());
    EXPECT_EQ(port_->lastFailure().error, SerialError::None);
    EXPECT_EQ(qv_test::lineSummary(pty_.slave()), kOurLine);
}

// Whatever an earlier program left on the line, every byte value passes unchanged both ways.
struct LeftLine {
    const char* name;
    std::function<void(termios&)> change;
};

void PrintTo(const LeftLine& line, std::ostream* out) {
    *out << line.name;
}

class AllBytesOnPty : public SerialOnPty, public ::testing::WithParamInterface<LeftLine> {};

TEST_P(AllBytesOnPty, PassUnchangedBothWays) {
    leaveLine(pty_.slave(), GetParam().change);
    openPty();
    EXPECT_EQ(qv_test::lineSummary(pty_.slave()), kOurLine);

    const std::string bytes = allByteValues();
    pty_.write(bytes);
    ASSERT_TRUE(pieces_.waitForBytes(bytes.size()));
    EXPECT_EQ(pieces_.joined(), bytes);
    EXPECT_THAT(pty_.readAnything(), IsEmpty()) << "echoed back";

    port_->write(bytes);
    EXPECT_EQ(pty_.read(bytes.size() + 1, 500ms), bytes);
}

void leaveFlowControlAndTranslations(termios& line) {
    line.c_cflag |= CRTSCTS;
    line.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR;
    line.c_oflag |= OPOST | ONLCR | OCRNL;
    line.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
}

void leaveSevenBitsParityTwoStops(termios& line) {
    line.c_cflag = (line.c_cflag & ~CSIZE) | CS7 | PARENB | PARODD | CSTOPB;
    line.c_iflag |= ISTRIP | INPCK | PARMRK;
    ::cfsetspeed(&line, B9600);
}

std::string leftLineName(const ::testing::TestParamInfo<LeftLine>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    LeftBehind, AllBytesOnPty,
    ::testing::Values(LeftLine{"Nothing", [](termios&) {}},
                      LeftLine{"FlowControlAndTranslations", leaveFlowControlAndTranslations},
                      LeftLine{"SevenBitsParityTwoStops", leaveSevenBitsParityTwoStops}),
    leftLineName);

TEST_F(SerialOnPty, ReplyAtTheLinePaceIsOnePiece) {
    // A gap far wider than the default: on a busy (virtual) machine the sending thread can be
    // held up for a hundred milliseconds between two bytes, and that is a real pause on the
    // line. The reply lasts longer than the gap, so the gap must count from the latest byte.
    makePort({.burstGap = 500ms});
    openPty();
    std::string reply;
    for (int i = 0; i < 2400; ++i)
        reply.push_back(static_cast<char>('A' + i % 26));
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (char byte : reply) {
        pty_.write(std::string_view(&byte, 1));
        next.tv_nsec += 260'000;  // one byte at 38462 bit/s 8N1
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    ASSERT_TRUE(pieces_.waitForBytes(reply.size()));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_THAT(pieces_.all(), ElementsAre(reply));
}

TEST_F(SerialOnPty, BurstsFarApartArriveAsSeparatePiecesInOrder) {
    openPty();
    // The pauses are far longer than the gap: a busy machine can hold a pseudo-terminal's
    // bytes back for a hundred milliseconds before they reach the line.
    pty_.write("first");
    std::this_thread::sleep_for(400ms);
    pty_.write("second");
    std::this_thread::sleep_for(400ms);
    pty_.write(std::string("\x00third\x0d", 7));
    ASSERT_TRUE(pieces_.waitForPieces(3)) << ::testing::PrintToString(pieces_.all());
    std::this_thread::sleep_for(kQuiet);
    EXPECT_THAT(pieces_.all(), ElementsAre("first", "second", std::string("\x00third\x0d", 7)));
}

TEST_F(SerialOnPty, LongBurstComesInBoundedPiecesInOrder) {
    openPty();
    std::string data;
    for (int i = 0; i < 20000; ++i)
        data.push_back(static_cast<char>(i * 7 % 251));
    pty_.write(data);
    ASSERT_TRUE(pieces_.waitForBytes(data.size()));
    EXPECT_EQ(pieces_.joined(), data);
    const auto pieces = pieces_.all();
    EXPECT_GE(pieces.size(), data.size() / SerialPort::kMaxPiece);
    for (const auto& piece : pieces) {
        EXPECT_FALSE(piece.empty());
        EXPECT_LE(piece.size(), SerialPort::kMaxPiece);
    }
}

TEST_F(SerialOnPty, WritesPutExactlyTheirBytesOnTheLine) {
    port_->write("dropped while closed");
    openPty();
    EXPECT_THAT(pty_.readAnything(), IsEmpty());

    port_->write("");
    port_->write(std::string_view());
    EXPECT_THAT(pty_.readAnything(), IsEmpty());

    port_->write("VERS");
    port_->write(std::string_view("\x00\x11\x13\x0d\x0a", 5));
    EXPECT_EQ(pty_.read(10, 500ms), std::string("VERS\x00\x11\x13\x0d\x0a", 9));
}

TEST_F(SerialOnPty, OpenWhileOpenRaisesNothingAndKeepsThePort) {
    openPty();
    results_.clear();
    port_->open(pty_.path());
    port_->open("/dev/null");
    port_->open("not a name");
    EXPECT_THAT(results_, IsEmpty());
    EXPECT_TRUE(port_->isOpen());

    pty_.write("still here");
    ASSERT_TRUE(pieces_.waitForBytes(10));
    EXPECT_EQ(pieces_.joined(), "still here");
    port_->write("and writing");
    EXPECT_EQ(pty_.read(11), "and writing");
}

// Another program holds the port: it neither opens nor lists, and its line is left alone.
enum class Hold { Lock, Exclusive };

class HeldPort : public SerialOnPty, public ::testing::WithParamInterface<Hold> {};

TEST_P(HeldPort, NeitherOpensNorLists) {
    const int holder = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    leaveLine(holder, [](termios& t) { t.c_iflag |= ICRNL; });
    if (GetParam() == Hold::Lock)
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    else
        ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    const SerialOptions options{.sysfsRoot = "/nonexistent-sysfs", .extraPorts = {pty_.path()}};
    EXPECT_THAT(listSerialPorts(options), IsEmpty());
    EXPECT_EQ(openAndResult(pty_.path()), 0);
    EXPECT_FALSE(port_->isOpen());
    EXPECT_EQ(port_->lastFailure().error, SerialError::Busy);
    EXPECT_NE(port_->lastFailure().systemError, 0);
    EXPECT_FALSE(port_->lastFailure().message.empty());
    EXPECT_TRUE(hasInputFlag(holder, ICRNL)) << "the held line was changed";

    if (GetParam() == Hold::Exclusive) ::ioctl(holder, TIOCNXCL);
    ::close(holder);
    EXPECT_THAT(listSerialPorts(options), ElementsAre(pty_.path()));
    EXPECT_GT(openAndResult(pty_.path()), 0);
}

std::string holdName(const ::testing::TestParamInfo<Hold>& param) {
    return param.param == Hold::Lock ? "Lock" : "ExclusiveMode";
}

INSTANTIATE_TEST_SUITE_P(By, HeldPort, ::testing::Values(Hold::Lock, Hold::Exclusive), holdName);

TEST_F(SerialOnPty, CloseAbortsAWriteTheLineCannotTake) {
    openPty();
    // Nobody reads the device's end, so the queue fills and the write waits for room; its own
    // deadline is over a day away.
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        port_->write(std::string(1'000'000, 'x'));
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned);
    port_->close();
    writer.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(lockIsFree(pty_.path()));
}

TEST_F(SerialOnPty, CloseDuringASlowHandlerReturnsAndNothingFollows) {
    std::atomic<bool> entered{false};
    std::atomic<bool> closing{false};
    port_->received = [&](const std::string& piece) {
        pieces_.add(piece);
        entered = true;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!closing && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(200ms);       // close is now waiting for this handler
        port_->write("answer from the handler");  // close is under way: dropped, not stuck
    };
    openPty();
    pty_.write("a");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!entered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);
    pty_.write("b");
    closing = true;
    port_->close();
    EXPECT_FALSE(port_->isOpen());
    const auto atClose = pieces_.all();
    pty_.write("c");
    std::this_thread::sleep_for(kQuiet);
    ASSERT_FALSE(atClose.empty());
    EXPECT_EQ(atClose.front(), "a");
    EXPECT_EQ(pieces_.all(), atClose) << "a piece came after close returned";
    EXPECT_TRUE(lockIsFree(pty_.path()));
}

TEST_F(SerialOnPty, CloseFromInsideAHandlerReturnsAndReleasesThePortAfterIt) {
    std::atomic<bool> closedInside{false};
    port_->received = [&](const std::string& piece) {
        pieces_.add(piece);
        port_->close();
        closedInside = true;
    };
    openPty();
    pty_.write("x");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!closedInside && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(closedInside);
    EXPECT_FALSE(port_->isOpen());
    while (!lockIsFree(pty_.path()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(lockIsFree(pty_.path()));
    pty_.write("y");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_THAT(pieces_.all(), ElementsAre("x"));
    EXPECT_GT(openAndResult(pty_.path()), 0);
}

TEST_F(SerialOnPty, AfterAHangUpTheReaderIdlesAndCloseStillWorks) {
    openPty();
    pty_.write("bye");
    ASSERT_TRUE(pieces_.waitForBytes(3));
    pty_.hangUp();

    const double before = test::processCpuSeconds();
    std::this_thread::sleep_for(1s);
    const double used = test::processCpuSeconds() - before;
    EXPECT_LT(used, 0.2) << "seconds of CPU in one second after the hang-up";

    EXPECT_TRUE(port_->isOpen());
    port_->write("into the void");  // dropped
    EXPECT_THAT(pieces_.all(), ElementsAre("bye"));
    port_->close();
    EXPECT_FALSE(port_->isOpen());
}

TEST_F(SerialOnPty, BadNamesGiveZeroAndTouchNoDevice) {
    leaveLine(pty_.slave(), [](termios& t) { t.c_iflag |= ICRNL; });
    const std::string tail = pty_.path().substr(std::string("/dev/").size());
    const std::vector<std::string> names = {
        "",
        "ttyS0",
        tail,
        "dev/" + tail,
        "/dev/../dev/" + tail,
        "/dev/" + tail.substr(0, tail.find('/')) + "/../" + tail,
        "/tmp/ttyS0",
        "/dev",
        "COM1",
        std::string("/dev/null\0", 10),
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(openAndResult(name), 0);
        EXPECT_FALSE(port_->isOpen());
        EXPECT_EQ(port_->lastFailure().error, SerialError::BadName);
    }
    EXPECT_TRUE(hasInputFlag(pty_.slave(), ICRNL)) << "a bad name reached the line";
    EXPECT_EQ(exclusiveFlag(pty_.slave()), 0);
}

TEST_F(SerialOnPty, FailedOpensLeakNoDescriptor) {
    const int holder = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    struct Case {
        std::string name;
        SerialError error;
    };
    const std::vector<Case> cases = {
        {"/dev/qv-no-such-port-" + std::to_string(::getpid()), SerialError::NotFound},
        {"/dev/null", SerialError::Settings},  // opens and locks, but is no terminal
        {pty_.path(), SerialError::Busy},
        {"/dev/pts", SerialError::NotFound},  // a directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = openDescriptorCount();
        EXPECT_EQ(openAndResult(c.name), 0);
        EXPECT_EQ(openDescriptorCount(), before);
        EXPECT_EQ(port_->lastFailure().error, c.error);
        EXPECT_NE(port_->lastFailure().systemError, 0);
    }
    ::close(holder);
    EXPECT_TRUE(lockIsFree("/dev/null"));
}

TEST_F(SerialOnPty, CloseReleasesThePortAndItReopens) {
    openPty();
    EXPECT_FALSE(lockIsFree(pty_.path()));
    EXPECT_EQ(exclusiveFlag(pty_.slave()), 1);
    pty_.write("one");
    ASSERT_TRUE(pieces_.waitForBytes(3));

    port_->close();
    EXPECT_FALSE(port_->isOpen());
    port_->close();  // nothing to do
    EXPECT_TRUE(lockIsFree(pty_.path()));
    EXPECT_EQ(exclusiveFlag(pty_.slave()), 0) << "exclusive mode outlived the close";

    openPty();
    pty_.write("two");
    ASSERT_TRUE(pieces_.waitForBytes(6));
    EXPECT_EQ(pieces_.joined(), "onetwo");
    port_->write("back");
    EXPECT_EQ(pty_.read(4), "back");

    port_.reset();  // destruction closes
    EXPECT_TRUE(lockIsFree(pty_.path()));
    EXPECT_EQ(exclusiveFlag(pty_.slave()), 0);
}

TEST_F(SerialOnPty, WritesFromSeveralThreadsNeverInterleave) {
    openPty();
    constexpr std::size_t kBlock = 20000;  // more than the line's queue takes at once
    constexpr int kBlocksEach = 4;
    std::string got;
    std::thread device([&] { got = pty_.read(2 * kBlocksEach * kBlock, 20s); });
    const auto writer = [&](char fill) {
        const std::string block(kBlock, fill);
        for (int i = 0; i < kBlocksEach; ++i)
            port_->write(block);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    device.join();
    ASSERT_EQ(got.size(), 2 * kBlocksEach * kBlock);
    for (std::size_t at = 0; at < got.size(); at += kBlock) {
        const std::string_view block(got.data() + at, kBlock);
        EXPECT_EQ(block.find_first_not_of(block.front()), std::string_view::npos)
            << "block at " << at << " is mixed";
    }
}

// ---- Listing ----

// How a fake tty entry looks.
struct FakeTty {
    std::string name;
    bool device;       // has a `device` link
    const char* type;  // contents of `type`, or null for no such file
    bool node;         // /dev/NAME exists (a link to a pseudo-terminal)
};

class SerialListing : public ::testing::Test {
  protected:
    SerialListing() {
        std::filesystem::create_directories(root_.path() / "sys/class/tty");
        std::filesystem::create_directories(root_.path() / "sys/devices/platform/port");
        std::filesystem::create_directories(root_.path() / "dev");
        options_.sysfsRoot = (root_.path() / "sys").string();
        options_.devRoot = (root_.path() / "dev").string();
    }

    // Adds an entry; returns its pseudo-terminal when it has a device node.
    Pty* add(const FakeTty& tty) {
        namespace fs = std::filesystem;
        const fs::path entry = root_.path() / "sys/class/tty" / tty.name;
        fs::create_directories(entry);
        if (tty.device)
            fs::create_directory_symlink(root_.path() / "sys/devices/platform/port",
                                         entry / "device");
        if (tty.type != nullptr) std::ofstream(entry / "type") << tty.type << "\n";
        if (!tty.node) return nullptr;
        ptys_.push_back(std::make_unique<Pty>());
        fs::create_symlink(ptys_.back()->path(), root_.path() / "dev" / tty.name);
        return ptys_.back().get();
    }
    std::string dev(const std::string& name) const { return options_.devRoot + "/" + name; }

    test::ScratchDir root_;  // a fake sysfs tree and a fake /dev
    SerialOptions options_;
    std::vector<std::unique_ptr<Pty>> ptys_;
};

TEST_F(SerialListing, ListsPresentFreePortsInNaturalOrder) {
    add({"ttyUSB10", true, nullptr, true});
    add({"ttyUSB2", true, nullptr, true});
    add({"ttyS1", true, "4", true});
    add({"ttyS0", true, "0", true});      // an 8250 placeholder
    add({"tty7", false, nullptr, true});  // a virtual terminal: no device
    add({"ttyACM0", true, nullptr, true});
    add({"ttyUSB5", true, nullptr, false});  // no device node
    Pty* held = add({"ttyUSB3", true, nullptr, true});
    const int holder = ::open(held->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    const std::vector<std::string> expected = {dev("ttyACM0"), dev("ttyS1"), dev("ttyUSB2"),
                                               dev("ttyUSB10")};
    EXPECT_EQ(listSerialPorts(options_), expected);

    SerialPort port(options_);
    std::vector<std::string> found;
    port.portFound = [&](const std::string& name) { found.push_back(name); };
    port.listPorts();
    EXPECT_EQ(found, expected);

    ::close(holder);
    EXPECT_EQ(listSerialPorts(options_).size(), expected.size() + 1);
}

TEST_F(SerialListing, ExtraPortsFollowTheSystemsOwn) {
    add({"ttyUSB0", true, nullptr, true});
    Pty first;
    Pty second;
    const std::string tail = first.path().substr(std::string("/dev/").size());
    options_.extraPorts = splitPortList(
        "relative:" + second.path() + "::/tmp/x:/dev/null:" + "/dev/qv-no-such-port:/dev/../dev/" +
        tail + ":" + first.path());
    EXPECT_THAT(listSerialPorts(options_),
                ElementsAre(dev("ttyUSB0"), second.path(), first.path()));
}

TEST_F(SerialListing, APortThisObjectHoldsIsNotListed) {
    Pty mine;
    Pty other;
    options_.extraPorts = {mine.path(), other.path()};
    SerialPort port(options_);
    std::vector<std::string> found;
    port.portFound = [&](const std::string& name) { found.push_back(name); };
    port.open(mine.path());
    ASSERT_TRUE(port.isOpen());
    port.listPorts();
    EXPECT_THAT(found, ElementsAre(other.path()));

    port.close();
    found.clear();
    port.listPorts();
    EXPECT_THAT(found, ElementsAre(mine.path(), other.path()));
}

TEST_F(SerialListing, NoTreeAndNoExtrasListNothing) {
    options_.sysfsRoot = (root_.path() / "missing").string();
    SerialPort port(options_);
    int found = 0;
    port.portFound = [&](const std::string&) { ++found; };
    port.listPorts();
    EXPECT_EQ(found, 0);
    EXPECT_THAT(listSerialPorts(options_), IsEmpty());
}

}  // namespace
}  // namespace qv
