// The serial link on real pseudo-terminals: the test holds the master end and plays the device.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serial/serial.h"
#include "serial/serial_internal.h"
#include "support/cpu_time.h"
#include "support/dev_folder.h"
#include "support/far_end.h"
#include "support/scratch_dir.h"
#include "support/thread_state.h"
#include "support/wait.h"

namespace qv_test {
std::string lineSummary(int fd);  // serial_termios2.cpp
std::string wholeLine(int fd);    // serial_termios2.cpp
}  // namespace qv_test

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

// ---- Other processes ----

// What another process on the machine does with a pseudo-terminal.
enum class Hold {
    Nothing,     // only lives (its number can stand in a UUCP lock file)
    Descriptor,  // keeps the port open
    Lock,        // keeps it open and locked (flock)
    Exclusive,   // keeps it open in exclusive mode (TIOCEXCL)
    FarEnd,      // makes a pseudo-terminal of its own and keeps both its ends open, as the
                 // simulated device does
};

// One line that a child reports through `fd` (without its line end), or what came of it
// within kPatience.
std::string readReport(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

// In a forked child: keeps the standard streams and the report pipe (as descriptor 3) and
// closes everything else the test process had open, so that the child holds only what it
// opens itself.
void keepOnlyReport(int report) {
    if (report != 3) ::dup2(report, 3);
    ::close_range(4, ~0U, 0);
}

void report(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(3, text.data(), text.size());
}

// A process of its own that holds a pseudo-terminal as another program would, for as long as
// the object lives.
class OtherProcess {
  public:
    explicit OtherProcess(Hold hold, const std::string& path = {}) : path_(path) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(pipe[0]);
            keepOnlyReport(pipe[1]);
            holdAndWait(hold, path);
        }
        ::close(pipe[1]);
        const std::string line = readReport(pipe[0]);
        ::close(pipe[0]);
        if (!line.starts_with("ok")) {
            stop();
            throw std::runtime_error("the other process could not hold the port: " + line);
        }
        if (line.size() > 3) path_ = line.substr(3);
    }
    ~OtherProcess() { stop(); }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The port it holds (for Hold::FarEnd the one it made).
    const std::string& path() const { return path_; }

  private:
    [[noreturn]] static void holdAndWait(Hold hold, const std::string& path) {
        constexpr int kFlags = O_RDWR | O_NOCTTY | O_NONBLOCK;
        std::string line = "ok";
        if (hold == Hold::FarEnd) {
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
            char name[128] = {};
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
                ::ptsname_r(master, name, sizeof name) != 0 || ::open(name, kFlags) < 0)
                line = "cannot make a pseudo-terminal";
            else
                line += std::string(" ") + name;
        } else if (hold != Hold::Nothing) {
            const int fd = ::open(path.c_str(), kFlags);
            if (fd < 0 || (hold == Hold::Lock && ::flock(fd, LOCK_EX | LOCK_NB) != 0) ||
                (hold == Hold::Exclusive && ::ioctl(fd, TIOCEXCL) != 0))
                line = "cannot hold " + path;
        }
        report(line);
        for (;;)
            ::pause();
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string path_;
};

// The number of a process that has ended (and been reaped).
pid_t endedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// What SerialPort::open made of a name in a process of its own.
struct OpenedThere {
    std::int32_t number = -1;
    int error = -1;  // the SerialError of lastFailure
};

// Runs SerialPort::open(name) in a process of its own whose controlling terminal is the
// pseudo-terminal at `terminal`, as when a user runs the tool in a terminal window; its
// standard streams are that terminal too, or /dev/null.
OpenedThere openFromTerminal(const std::string& terminal, bool streamsOnTerminal,
                             const std::string& name) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(pipe[0]);
        keepOnlyReport(pipe[1]);
        ::setsid();
        const int fd = ::open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
        const int streams = streamsOnTerminal ? fd : ::open("/dev/null", O_RDWR);
        if (fd < 0 || streams < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) {
            report("-1 -1");
            ::_exit(1);
        }
        for (int stream = 0; stream < 3; ++stream)
            ::dup2(streams, stream);
        ::close_range(4, ~0U, 0);
        SerialPort port(SerialOptions{.sysfsRoot = "/nonexistent-sysfs"});
        std::int32_t number = -1;
        port.openResult = [&](std::int32_t n) { number = n; };
        port.open(name);
        report(std::to_string(number) + " " +
               std::to_string(static_cast<int>(port.lastFailure().error)));
        ::_exit(0);
    }
    ::close(pipe[1]);
    const std::string line = readReport(pipe[0]);
    ::close(pipe[0]);
    ::waitpid(pid, nullptr, 0);
    OpenedThere result;
    if (std::sscanf(line.c_str(), "%" SCNd32 " %d", &result.number, &result.error) != 2) return {};
    return result;
}

// Counts the opens of one file (a device node) from the moment it is made.
class OpenWatch {
  public:
    explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("cannot watch " + path);
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    int opens() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return opens_;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0) ++opens_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    int fd_;
    int opens_ = 0;
};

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
        return test::waitUntil(
            changed_, lock, [&] { return bytes_ >= count; }, kPatience);
    }
    bool waitForPieces(std::size_t count) {
        std::unique_lock lock(mutex_);
        return test::waitUntil(
            changed_, lock, [&] { return pieces_.size() >= count; }, kPatience);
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

// Closing puts back the settings found on the line at open, whatever they were.
class LineAfterClose : public SerialOnPty, public ::testing::WithParamInterface<LeftLine> {};

TEST_P(LineAfterClose, IsTheLineFoundAtOpen) {
    leaveLine(pty_.slave(), GetParam().change);
    const std::string before = qv_test::wholeLine(pty_.slave());
    openPty();
    EXPECT_EQ(qv_test::lineSummary(pty_.slave()), kOurLine);
    pty_.write("in");
    ASSERT_TRUE(pieces_.waitForBytes(2));
    port_->write("out");
    EXPECT_EQ(pty_.read(3), "out");
    port_->close();
    EXPECT_EQ(qv_test::wholeLine(pty_.slave()), before);
}

void leaveHungUpRate(termios& line) {
    ::cfsetspeed(&line, B0);
}

INSTANTIATE_TEST_SUITE_P(
    LeftBehind, LineAfterClose,
    ::testing::Values(LeftLine{"AFreshTerminal", [](termios&) {}},
                      LeftLine{"FlowControlAndTranslations", leaveFlowControlAndTranslations},
                      LeftLine{"SevenBitsParityTwoStops", leaveSevenBitsParityTwoStops},
                      LeftLine{"HungUpRate", leaveHungUpRate}),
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
    // Each burst is written once the one before has been raised as a piece: the gap is over.
    pty_.write("first");
    ASSERT_TRUE(pieces_.waitForPieces(1));
    pty_.write("second");
    ASSERT_TRUE(pieces_.waitForPieces(2));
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

// The reader, and everything a piece sets off on it, keeps the priority of the thread that
// opened the port: never real-time, never a better nice value, also where the system would
// allow them (as root).
TEST_F(SerialOnPty, HandlersRunAtThePriorityOfTheOpeningThread) {
    struct Priority {
        int policy = -1;
        int nice = 0;
    };
    const auto current = [] {
        errno = 0;
        return Priority{::sched_getscheduler(0),
                        ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))};
    };
    for (const int lowered : {0, 5}) {
        SCOPED_TRACE("opened at nice +" + std::to_string(lowered));
        Priority opener;
        std::promise<Priority> inHandler;
        std::atomic<bool> seen{false};
        port_->received = [&](const std::string&) {
            if (!seen.exchange(true)) inHandler.set_value(current());
        };
        std::thread([&] {
            const auto self = static_cast<id_t>(::gettid());
            errno = 0;
            const int nice = ::getpriority(PRIO_PROCESS, self);
            ::setpriority(PRIO_PROCESS, self, std::min(nice + lowered, 19));
            opener = current();
            openPty();
        }).join();
        ASSERT_TRUE(port_->isOpen());
        pty_.write("x");
        auto handled = inHandler.get_future();
        ASSERT_EQ(handled.wait_for(kPatience), std::future_status::ready);
        const Priority reader = handled.get();
        EXPECT_EQ(reader.policy, SCHED_OTHER);
        EXPECT_EQ(reader.nice, opener.nice);
        port_->close();
    }
}

// Another program holds the port: it neither opens nor lists, and its line is left alone.
class HeldPort : public SerialOnPty, public ::testing::WithParamInterface<Hold> {};

TEST_P(HeldPort, NeitherOpensNorLists) {
    leaveLine(pty_.slave(), [](termios& t) { t.c_iflag |= ICRNL; });
    const SerialOptions options{.sysfsRoot = "/nonexistent-sysfs", .extraPorts = {pty_.path()}};
    {
        const OtherProcess holder(GetParam(), pty_.path());
        EXPECT_THAT(listSerialPorts(options), IsEmpty());
        EXPECT_EQ(openAndResult(pty_.path()), 0);
        EXPECT_FALSE(port_->isOpen());
        EXPECT_EQ(port_->lastFailure().error, SerialError::Busy);
        EXPECT_NE(port_->lastFailure().systemError, 0);
        EXPECT_FALSE(port_->lastFailure().message.empty());
        EXPECT_TRUE(hasInputFlag(pty_.slave(), ICRNL)) << "the held line was changed";
    }
    // A pseudo-terminal keeps exclusive mode after its holder has gone.
    if (GetParam() == Hold::Exclusive) ::ioctl(pty_.slave(), TIOCNXCL);
    EXPECT_THAT(listSerialPorts(options), ElementsAre(pty_.path()));
    EXPECT_GT(openAndResult(pty_.path()), 0);
}

std::string holdName(const ::testing::TestParamInfo<Hold>& param) {
    return param.param == Hold::Lock ? "Lock" : "ExclusiveMode";
}

INSTANTIATE_TEST_SUITE_P(By, HeldPort, ::testing::Values(Hold::Lock, Hold::Exclusive), holdName);

// Devices that are no serial line are refused before anything on them is changed, with their
// own reason, and a good port opens afterwards.
TEST_F(SerialOnPty, DevicesThatAreNoSerialLineAreRefused) {
    std::vector<std::string> names = {"/dev/null", "/dev/zero", "/dev/pts", "/dev/ptmx"};
    const std::string plain = "/dev/shm/qv-serial-plain-" + std::to_string(::getpid());
    const bool havePlain = std::filesystem::is_directory("/dev/shm");
    if (havePlain) {
        std::ofstream(plain) << "left as it is";
        names.push_back(plain);
    }
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const int before = openDescriptorCount();
        EXPECT_EQ(openAndResult(name), 0);
        EXPECT_FALSE(port_->isOpen());
        EXPECT_EQ(port_->lastFailure().error, SerialError::NotSerial);
        EXPECT_EQ(port_->lastFailure().message, "not a serial port");
        EXPECT_EQ(openDescriptorCount(), before);
    }
    if (havePlain) {
        std::ifstream file(plain);
        const std::string contents((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
        EXPECT_EQ(contents, "left as it is");
        std::filesystem::remove(plain);
    }
    openPty();
    EXPECT_EQ(qv_test::lineSummary(pty_.slave()), kOurLine);
}

// A terminal drivers' table as a machine with on-board ports, USB adapters and a hypervisor
// console shows it.
constexpr std::string_view kDriversTable =
    "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
    "/dev/console         /dev/console    5       1 system:console\n"
    "/dev/ptmx            /dev/ptmx       5       2 system\n"
    "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
    "ttyprintk            /dev/ttyprintk  5       3 console\n"
    "hvc                  /dev/hvc      229 0-7 system\n"
    "acm                  /dev/ttyACM   166 0-255 serial\n"
    "usbserial            /dev/ttyUSB   188 0-511 serial\n"
    "serial               /dev/ttyS       4 64-111 serial\n"
    "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
    "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
    "unknown              /dev/tty        4 1-63 console\n";

// Nodes of other drivers are refused from their device numbers, before any open: an open alone
// changes what some of them do (the kernel log's readers, the processor's wake-up latency, a
// watchdog that starts counting). Each is a new node of the machine's device in a folder of the
// test's own, so that the watch sees this test's opens alone; and each is named directly and
// through a link.
TEST_F(SerialOnPty, NodesOfOtherDriversAreRefusedWithoutAnOpen) {
    test::DevFolder folder;
    int judged = 0;
    for (const char* original : {"/dev/kmsg", "/dev/cpu_dma_latency", "/dev/watchdog", "/dev/null",
                                 "/dev/zero", "/dev/full", "/dev/random", "/dev/ptmx"}) {
        SCOPED_TRACE(original);
        const std::string base = std::filesystem::path(original).filename().string();
        const std::string node = folder.deviceNode(original, base);
        if (node.empty()) continue;
        const std::string link = (folder.path() / (base + "-link")).string();
        std::filesystem::create_symlink(node, link);
        OpenWatch watch(node);
        for (const std::string& name : {node, link}) {
            EXPECT_EQ(openAndResult(name), 0) << name;
            EXPECT_FALSE(port_->isOpen());
            EXPECT_EQ(port_->lastFailure().error, SerialError::NotSerial) << name;
            EXPECT_EQ(port_->lastFailure().message, "not a serial port");
        }
        EXPECT_EQ(watch.opens(), 0) << "the node was opened";
        ++judged;
    }
    if (judged == 0) GTEST_SKIP() << "making device nodes takes root";
    openPty();
}

// The kernel's rule for links in shared folders (fs.protected_symlinks), kept whether or not
// the system turns it on: in a sticky folder that every user may write, a link is followed only
// when the user judged for or the folder's owner owns it. Every link on the way counts.
constexpr std::uint32_t kLinkUser = 1000;   // the user a case judges for
constexpr std::uint32_t kOtherUser = 4321;  // someone else

// Where the link that decides lies on the way to the port.
enum class LinkPlace {
    Last,       // shared/port -> the port
    BehindOwn,  // plain/port (root's, in a folder of root's) -> shared/port -> the port
    AsAFolder,  // shared/pts -> /dev/pts, named shared/pts/N
};

struct LinkCase {
    const char* name;
    unsigned folderMode;
    std::uint32_t folderOwner;
    std::uint32_t linkOwner;
    std::optional<std::uint32_t> follower;  // the user judged for; unset: this process (root)
    LinkPlace place;
    bool followed;
};

void PrintTo(const LinkCase& c, std::ostream* out) {
    *out << c.name;
}

class LinkInAFolder : public SerialOnPty, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkInAFolder, IsFollowedOnlyAsTheKernelsRuleForSharedFoldersAllows) {
    namespace fs = std::filesystem;
    const LinkCase& c = GetParam();
    ASSERT_EQ(::geteuid(), 0u) << "the test runs as root, to give links and folders owners";
    test::DevFolder dev;
    const fs::path shared = dev.path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
    std::string name;
    fs::path deciding;
    if (c.place == LinkPlace::AsAFolder) {
        deciding = shared / "pts";
        fs::create_directory_symlink(fs::path(pty_.path()).parent_path(), deciding);
        name = (deciding / fs::path(pty_.path()).filename()).string();
    } else {
        deciding = shared / "port";
        fs::create_symlink(pty_.path(), deciding);
        name = deciding.string();
        if (c.place == LinkPlace::BehindOwn) {
            fs::create_directory(dev.path() / "plain");
            fs::create_symlink(deciding, dev.path() / "plain/port");
            name = (dev.path() / "plain/port").string();
        }
    }
    ASSERT_EQ(::lchown(deciding.c_str(), c.linkOwner, c.linkOwner), 0);
    ASSERT_EQ(::chmod(pty_.path().c_str(), 0666), 0);  // the user judged for may use it

    SerialOptions options;
    if (c.follower) options.user = PortUser{*c.follower, *c.follower, {}};
    options.extraPorts = {name};
    options.sysfsRoot = "/nonexistent-sysfs";
    makePort(options);
    OpenWatch watch(pty_.path());
    if (c.followed) {
        EXPECT_THAT(listSerialPorts(options), ElementsAre(name));
        EXPECT_EQ(openAndResult(name), posixPortNumber(name));
        EXPECT_TRUE(port_->isOpen());
        EXPECT_EQ(qv_test::lineSummary(pty_.slave()), kOurLine);
    } else {
        EXPECT_THAT(listSerialPorts(options), IsEmpty());
        EXPECT_EQ(openAndResult(name), 0);
        EXPECT_FALSE(port_->isOpen());
        // What the kernel itself answers when its rule is on.
        EXPECT_EQ(port_->lastFailure().error, SerialError::Permission);
        EXPECT_EQ(port_->lastFailure().systemError, EACCES);
        EXPECT_EQ(watch.opens(), 0) << "the port behind the link was opened";
    }
    port_->close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkInAFolder,
    ::testing::Values(
        LinkCase{"OtherUsersLinkInASharedFolder", 01777, 0, kOtherUser, std::nullopt,
                 LinkPlace::Last, false},
        LinkCase{"OtherUsersLinkJudgedForAUser", 01777, 0, kOtherUser, kLinkUser, LinkPlace::Last,
                 false},
        LinkCase{"RootsLinkJudgedForAUser", 01777, kOtherUser, 0, kLinkUser, LinkPlace::Last,
                 false},
        LinkCase{"OtherUsersLinkBehindAnOwnLink", 01777, 0, kOtherUser, std::nullopt,
                 LinkPlace::BehindOwn, false},
        LinkCase{"OtherUsersLinkAsAFolder", 01777, 0, kOtherUser, std::nullopt,
                 LinkPlace::AsAFolder, false},
        LinkCase{"UsersOwnLink", 01777, 0, kLinkUser, kLinkUser, LinkPlace::Last, true},
        LinkCase{"OwnLinkOfThisProcess", 01777, 0, 0, std::nullopt, LinkPlace::Last, true},
        LinkCase{"FolderOwnersLink", 01777, 0, 0, kLinkUser, LinkPlace::Last, true},
        LinkCase{"LinkOfAnotherFoldersOwner", 01777, kOtherUser, kOtherUser, kLinkUser,
                 LinkPlace::Last, true},
        LinkCase{"OwnLinkAsAFolder", 01777, 0, kLinkUser, kLinkUser, LinkPlace::AsAFolder, true},
        LinkCase{"OtherUsersLinkInAFolderThatIsNotSticky", 0777, 0, kOtherUser, std::nullopt,
                 LinkPlace::Last, true},
        LinkCase{"OtherUsersLinkInAStickyFolderNotEveryoneMayWrite", 01775, 0, kOtherUser,
                 std::nullopt, LinkPlace::Last, true},
        LinkCase{"OtherUsersLinkBehindAnOwnLinkNotShared", 0755, 0, kOtherUser, std::nullopt,
                 LinkPlace::BehindOwn, true}),
    [](const auto& param) { return std::string(param.param.name); });

// Which device numbers are serial lines: only a line that a serial or pseudo-terminal driver
// serves, never a console or the program's own terminal, whatever path names them. The
// machine's real consoles are judged from their nodes only: a test never opens one, not even to
// see it refused.
TEST(SerialDevices, OnlyTerminalDriversLinesAndNoConsoleOrOwnTerminal) {
    using serial_detail::DeviceKind;
    using serial_detail::DeviceNumber;
    struct Case {
        DeviceNumber device;
        DeviceKind kind;
    };
    const serial_detail::TerminalDrivers drivers(kDriversTable);
    const std::vector<DeviceNumber> own = {{136, 7}};
    const std::vector<Case> cases = {
        {{5, 0}, DeviceKind::OwnTerminal},    // /dev/tty
        {{5, 1}, DeviceKind::Console},        // /dev/console
        {{5, 2}, DeviceKind::NotSerial},      // /dev/ptmx
        {{5, 3}, DeviceKind::NotSerial},      // /dev/ttyprintk
        {{4, 0}, DeviceKind::Console},        // /dev/tty0
        {{4, 1}, DeviceKind::Console},        // /dev/tty1
        {{4, 63}, DeviceKind::Console},       // /dev/tty63
        {{4, 64}, DeviceKind::SerialLine},    // /dev/ttyS0
        {{4, 111}, DeviceKind::SerialLine},   // /dev/ttyS47
        {{4, 112}, DeviceKind::NotSerial},    // beyond the serial driver's range
        {{136, 7}, DeviceKind::OwnTerminal},  // a pseudo-terminal this program runs in
        {{136, 8}, DeviceKind::SerialLine},   // another one
        {{136, 300000}, DeviceKind::SerialLine},
        {{128, 8}, DeviceKind::NotSerial},    // a pseudo-terminal's master side
        {{188, 0}, DeviceKind::SerialLine},   // /dev/ttyUSB0
        {{188, 512}, DeviceKind::NotSerial},  // beyond the USB serial driver's range
        {{166, 0}, DeviceKind::SerialLine},   // /dev/ttyACM0
        {{229, 0}, DeviceKind::NotSerial},    // /dev/hvc0, a hypervisor's console
        {{1, 3}, DeviceKind::NotSerial},      // /dev/null
        {{1, 5}, DeviceKind::NotSerial},      // /dev/zero
        {{1, 11}, DeviceKind::NotSerial},     // /dev/kmsg
        {{10, 130}, DeviceKind::NotSerial},   // /dev/watchdog
        {{10, 259}, DeviceKind::NotSerial},   // /dev/cpu_dma_latency, as numbered here
        {{7, 0}, DeviceKind::NotSerial},      // a loop device's number as a character device
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.device.major) + ":" + std::to_string(c.device.minor));
        EXPECT_EQ(serial_detail::judgeCharacterDevice(c.device, drivers, own), c.kind);
    }
    // Without the table no device is taken for a line; the terminals for people keep their
    // own verdicts.
    const serial_detail::TerminalDrivers none("");
    EXPECT_EQ(serial_detail::judgeCharacterDevice({188, 0}, none, own), DeviceKind::NotSerial);
    EXPECT_EQ(serial_detail::judgeCharacterDevice({136, 8}, none, own), DeviceKind::NotSerial);
    EXPECT_EQ(serial_detail::judgeCharacterDevice({5, 1}, none, own), DeviceKind::Console);
    const auto missing = serial_detail::TerminalDrivers::of("/nonexistent-proc");
    EXPECT_EQ(serial_detail::judgeCharacterDevice({136, 8}, missing, own), DeviceKind::NotSerial);

    const auto machine = serial_detail::TerminalDrivers::of("/proc");
    for (const char* console : {"/dev/console", "/dev/tty0", "/dev/tty1"}) {
        struct stat st {};
        if (::stat(console, &st) != 0) continue;
        EXPECT_EQ(serial_detail::judgeCharacterDevice({::major(st.st_rdev), ::minor(st.st_rdev)},
                                                      machine, {}),
                  DeviceKind::Console)
            << console;
    }
}

// The terminal the program runs in is refused, whichever name leads to it, and left exactly as
// it was: no raw mode, no other speed, no exclusive mode.
struct OwnTerminalCase {
    const char* name;  // the name given to open; null for the terminal's own path
    bool streamsOnTerminal;
};

TEST(SerialOwnTerminal, IsRefusedAndLeftAsItWas) {
    const std::vector<OwnTerminalCase> cases = {
        {"/dev/stdin", true}, {"/dev/fd/0", true}, {"/dev/stdout", true}, {"/dev/tty", true},
        {"/dev/tty", false},  {nullptr, true},     {nullptr, false},
    };
    for (const auto& c : cases) {
        Pty terminal;
        const std::string name = c.name != nullptr ? c.name : terminal.path();
        SCOPED_TRACE(name + (c.streamsOnTerminal ? " (streams on the terminal)"
                                                 : " (streams on /dev/null)"));
        const std::string before = qv_test::wholeLine(terminal.slave());
        const OpenedThere opened = openFromTerminal(terminal.path(), c.streamsOnTerminal, name);
        EXPECT_EQ(opened.number, 0);
        EXPECT_EQ(opened.error, static_cast<int>(SerialError::Terminal));
        EXPECT_EQ(qv_test::wholeLine(terminal.slave()), before) << "the terminal was changed";
        EXPECT_EQ(exclusiveFlag(terminal.slave()), 0);
    }
}

TEST_F(SerialOnPty, CloseAbortsAWriteTheLineCannotTake) {
    openPty();
    // Nobody reads the device's end, so the queue fills and the write waits for room; its own
    // deadline is over a day away.
    std::atomic<bool> returned{false};
    std::atomic<pid_t> writing{0};
    std::thread writer([&] {
        writing = ::gettid();
        port_->write(std::string(1'000'000, 'x'));
        returned = true;
    });
    // The writer asleep in the kernel, not returned: it waits for room.
    ASSERT_TRUE(test::waitUntil([&] { return writing != 0 && test::threadAsleep(writing); }));
    EXPECT_FALSE(returned);
    port_->close();
    writer.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(lockIsFree(pty_.path()));
}

TEST_F(SerialOnPty, CloseDuringASlowHandlerReturnsAndNothingFollows) {
    std::atomic<bool> entered{false};
    std::atomic<bool> closing{false};
    const pid_t closer = ::gettid();
    port_->received = [&](const std::string& piece) {
        pieces_.add(piece);
        entered = true;
        // Once the test has begun to close, close is waiting for this handler as soon as the
        // test's thread sleeps.
        test::waitUntil([&] { return closing && test::threadAsleep(closer); }, kPatience);
        port_->write("answer from the handler");  // close is under way: dropped, not stuck
    };
    openPty();
    pty_.write("a");
    ASSERT_TRUE(test::waitUntil([&] { return entered.load(); }, kPatience));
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
    ASSERT_TRUE(test::waitUntil([&] { return closedInside.load(); }, kPatience));
    EXPECT_FALSE(port_->isOpen());
    EXPECT_TRUE(test::waitUntil([&] { return lockIsFree(pty_.path()); }, kPatience));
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
        {"/dev/null", SerialError::NotSerial},
        {pty_.path(), SerialError::Busy},
        {"/dev/pts", SerialError::NotSerial},  // a directory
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

// Writes a file of a fake tree, making its folders.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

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
        std::filesystem::create_directories(root_.path() / "lock");
        options_.sysfsRoot = (root_.path() / "sys").string();
        options_.devRoot = (root_.path() / "dev").string();
        options_.lockRoot = (root_.path() / "lock").string();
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
    // Adds a port on a device whose node leads to `target`.
    void addPort(const std::string& name, const std::string& target) {
        add({name, true, nullptr, false});
        std::filesystem::create_symlink(target, root_.path() / "dev" / name);
    }
    // Writes a UUCP lock file for the port named `name`, in the text or the binary form.
    void uucpLock(const std::string& name, pid_t pid, bool binary = false) {
        std::ofstream file(root_.path() / "lock" / ("LCK.." + name), std::ios::binary);
        if (binary) {
            const int value = pid;
            file.write(reinterpret_cast<const char*>(&value), sizeof value);
        } else {
            char text[16];
            std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
            file << text;
        }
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

// The lock folder is writable by every user: what is planted there as a lock file is read only
// when it is a plain file, without waiting and without following a link.
TEST_F(SerialListing, PlantedLockFilesNeitherBlockNorOpenAnything) {
    namespace fs = std::filesystem;
    Pty* fifoPort = add({"ttyUSB0", true, nullptr, true});
    Pty* linkedPort = add({"ttyUSB1", true, nullptr, true});
    add({"ttyUSB2", true, nullptr, true});
    const fs::path lock = root_.path() / "lock";
    ASSERT_EQ(::mkfifo((lock / "LCK..ttyUSB0").c_str(), 0666), 0);
    fs::create_symlink(linkedPort->path(), lock / "LCK..ttyUSB1");
    // A link to a file that does name a live process (this one) is no lock file either.
    std::ofstream(root_.path() / "pid") << ::getpid() << "\n";
    fs::create_symlink(root_.path() / "pid", lock / "LCK..ttyUSB2");

    OpenWatch fifoWatch(fifoPort->path());
    OpenWatch linkWatch(linkedPort->path());
    std::vector<IgnoredLockFile> ignored;
    options_.lockFileIgnored = [&](const IgnoredLockFile& file) { ignored.push_back(file); };
    std::promise<std::vector<std::string>> listed;
    auto result = listed.get_future();
    std::thread lister([&] { listed.set_value(listSerialPorts(options_)); });
    const bool returned = result.wait_for(kPatience) == std::future_status::ready;
    if (!returned) {
        // Lets a listing that waits on the FIFO go, so that the test ends.
        const int writer = ::open((lock / "LCK..ttyUSB0").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    lister.join();
    ASSERT_TRUE(returned) << "the listing waited on a planted FIFO";
    EXPECT_THAT(result.get(), ElementsAre(dev("ttyUSB0"), dev("ttyUSB1"), dev("ttyUSB2")));
    EXPECT_EQ(fifoWatch.opens(), 0);
    EXPECT_EQ(linkWatch.opens(), 0) << "the listing opened the port a lock file links to";
    ASSERT_EQ(ignored.size(), 3u);
    for (std::size_t i = 0; i < ignored.size(); ++i) {
        EXPECT_EQ(ignored[i].why, IgnoredLockFile::Why::NotAPlainFile);
        EXPECT_EQ(ignored[i].port, dev("ttyUSB" + std::to_string(i)));
    }
}

// A UUCP lock file counts only when the process it names acts as the file's owner and that
// owner may use the port (then the owner could hold the port anyway): otherwise any user could
// hide any port from everyone by naming a live process (pid 1, say). Processes and ports are
// made up: a process tree of the test's own, a port node given an owner, a group and a mode.
struct ProcessAs {
    std::uint32_t user;
    std::uint32_t group;
    std::vector<std::uint32_t> groups;
};

struct LockCase {
    const char* name;
    std::uint32_t fileOwner;
    std::optional<ProcessAs> process;             // the process the file names; none: it has ended
    unsigned portMode;                            // owner kLockPortOwner, group kLockPortGroup
    std::optional<IgnoredLockFile::Why> ignored;  // unset: the lock counts, the port is held
};

void PrintTo(const LockCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr std::uint32_t kLockPortOwner = 1000;
constexpr std::uint32_t kLockPortGroup = 2000;
// The process every lock file names: 1, which lives wherever the test runs, so that only who
// it runs as decides (in the made-up tree).
constexpr pid_t kLockProcess = 1;

class LockFileOwners : public SerialListing, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockFileOwners, CountOnlyForAProcessOfTheOwnerWhoMayUseThePort) {
    namespace fs = std::filesystem;
    const LockCase& c = GetParam();
    Pty pty;
    addPort("ttyUSB0", pty.path());
    ASSERT_EQ(::chown(pty.path().c_str(), kLockPortOwner, kLockPortGroup), 0)
        << "the test runs as root, to give the port and the lock file owners";
    ASSERT_EQ(::chmod(pty.path().c_str(), c.portMode), 0);
    const fs::path proc = root_.path() / "proc";
    writeFile(proc / "tty/drivers", std::string(kDriversTable));
    if (c.process) {
        std::string groups;
        for (const std::uint32_t group : c.process->groups)
            groups += std::to_string(group) + " ";
        const std::string user = std::to_string(c.process->user);
        const std::string group = std::to_string(c.process->group);
        writeFile(proc / std::to_string(kLockProcess) / "status",
                  "Name:\tminicom\nState:\tS (sleeping)\nUid:\t" + user + "\t" + user + "\t" +
                      user + "\t" + user + "\nGid:\t" + group + "\t" + group + "\t" + group + "\t" +
                      group + "\nGroups:\t" + groups + "\n");
    }
    options_.procRoot = proc.string();
    options_.user = PortUser{0, 0, {}};  // the one who lists may use the port whatever its mode
    uucpLock("ttyUSB0", kLockProcess);
    const fs::path lockFile = root_.path() / "lock/LCK..ttyUSB0";
    ASSERT_EQ(::chown(lockFile.c_str(), c.fileOwner, c.fileOwner), 0);
    std::vector<IgnoredLockFile> ignored;
    options_.lockFileIgnored = [&](const IgnoredLockFile& file) { ignored.push_back(file); };

    const std::vector<std::string> listed = listSerialPorts(options_);
    if (!c.ignored) {
        EXPECT_THAT(listed, IsEmpty()) << "the lock did not hold the port";
        EXPECT_THAT(ignored, IsEmpty());
        return;
    }
    EXPECT_THAT(listed, ElementsAre(dev("ttyUSB0"))) << "the lock hid the port";
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].why, *c.ignored);
    EXPECT_EQ(ignored[0].file, lockFile.string());
    EXPECT_EQ(ignored[0].port, dev("ttyUSB0"));
    EXPECT_EQ(ignored[0].process, kLockProcess);
    EXPECT_EQ(ignored[0].fileOwner, c.fileOwner);
    if (c.process) {
        EXPECT_EQ(ignored[0].processUser, c.process->user);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockFileOwners,
    ::testing::Values(
        LockCase{"ThePortOwnersLock", 1000, ProcessAs{1000, 3000, {}}, 0600, std::nullopt},
        LockCase{"AMainGroupMembersLock", 1001, ProcessAs{1001, 2000, {}}, 0660, std::nullopt},
        LockCase{"AGroupMembersLock", 1001, ProcessAs{1001, 3000, {3001, 2000}}, 0660,
                 std::nullopt},
        LockCase{"RootsLock", 0, ProcessAs{0, 0, {}}, 0600, std::nullopt},
        LockCase{"ALockOnAPortEveryoneMayUse", 1001, ProcessAs{1001, 3000, {}}, 0666, std::nullopt},
        LockCase{"ALockThatNamesRootsProcess", 1001, ProcessAs{0, 0, {}}, 0660,
                 IgnoredLockFile::Why::OtherUser},
        LockCase{"ALockThatNamesAnotherUsersProcess", 1001, ProcessAs{1002, 2000, {}}, 0660,
                 IgnoredLockFile::Why::OtherUser},
        LockCase{"RootsFileNamingAUsersProcess", 0, ProcessAs{1000, 2000, {}}, 0660,
                 IgnoredLockFile::Why::OtherUser},
        LockCase{"ALockOfAUserOutsideThePortsGroup", 1001, ProcessAs{1001, 3000, {3001}}, 0660,
                 IgnoredLockFile::Why::OwnerMayNotUse},
        LockCase{"ALockOfAGroupThatMayOnlyRead", 1001, ProcessAs{1001, 3000, {2000}}, 0640,
                 IgnoredLockFile::Why::OwnerMayNotUse},
        LockCase{"AStaleLock", 1000, std::nullopt, 0600, IgnoredLockFile::Why::ProcessEnded}),
    [](const auto& param) { return std::string(param.param.name); });

// What the listing tells about each port: the USB adapter above the terminal in sysfs (maker,
// model, serial number, its USB path) and the stable links to the same device.
TEST_F(SerialListing, DescribesTheAdapterAndTheStableNamesOfEachPort) {
    namespace fs = std::filesystem;
    const fs::path usb = root_.path() / "sys/devices/pci0000:00/usb1/1-1/1-1.4";
    const fs::path port = usb / "1-1.4:1.0/ttyUSB0";
    fs::create_directories(port);
    for (const auto& [name, text] : std::vector<std::pair<const char*, const char*>>{
             {"idVendor", "0403"},
             {"manufacturer", "FTDI"},
             {"product", "FT232R USB UART\nsecond line"},
             {"serial", "A50285BI"}})
        std::ofstream(usb / name) << text << "\n";
    const fs::path entry = root_.path() / "sys/class/tty/ttyUSB0";
    fs::create_directories(entry);
    fs::create_directory_symlink(port, entry / "device");
    Pty adapter;
    fs::create_symlink(adapter.path(), root_.path() / "dev/ttyUSB0");
    Pty other;
    add({"ttyS4", true, "4", true});
    fs::create_directories(root_.path() / "dev/serial/by-id");
    fs::create_directories(root_.path() / "dev/serial/by-path");
    const std::string byId = dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    const std::string byPath = dev("serial/by-path/pci-0000:00:14.0-usb-0:4:1.0-port0");
    fs::create_symlink("../../ttyUSB0", byId);
    fs::create_symlink(adapter.path(), byPath);
    fs::create_symlink(other.path(), dev("serial/by-id/elsewhere"));

    const std::vector<PortDescription> ports = describeSerialPorts(options_);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].name, dev("ttyS4"));
    EXPECT_EQ(ports[0].manufacturer, "");
    EXPECT_EQ(ports[0].location, "");
    EXPECT_THAT(ports[0].stableNames, IsEmpty());
    EXPECT_EQ(ports[1].name, dev("ttyUSB0"));
    EXPECT_EQ(ports[1].manufacturer, "FTDI");
    EXPECT_EQ(ports[1].product, "FT232R USB UART");
    EXPECT_EQ(ports[1].serialNumber, "A50285BI");
    EXPECT_EQ(ports[1].location, "1-1.4");
    EXPECT_THAT(ports[1].stableNames, ElementsAre(byId, byPath));
}

// ---- Listed means usable ----

constexpr std::uint32_t kPortOwner = 1000;
constexpr std::uint32_t kPortGroup = 2000;

// Who asks, relative to the node's owner (kPortOwner) and group (kPortGroup).
enum class Asker { Owner, MainGroup, OtherGroups, Others, Root };

struct AccessCase {
    const char* name;
    unsigned mode;
    Asker asker;
    bool console;  // the kernel's console is on the port
    bool extra;    // the port is named as an extra port, not found in sysfs
    bool listed;
};

void PrintTo(const AccessCase& c, std::ostream* out) {
    *out << c.name;
}

PortUser askerOf(Asker asker) {
    switch (asker) {
        case Asker::Owner:
            return {kPortOwner, 3000, {}};
        case Asker::MainGroup:
            return {1001, kPortGroup, {}};
        case Asker::OtherGroups:
            return {1001, 3000, {3001, kPortGroup, 3002}};
        case Asker::Others:
            return {1001, 3000, {3001}};
        case Asker::Root:
            return {0, 0, {}};
    }
    return {};
}

class ListingByAccess : public SerialListing, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ListingByAccess, OffersOnlyWhatTheUserMayUseAndNoConsole) {
    const AccessCase& c = GetParam();
    Pty pty;
    ASSERT_EQ(::chown(pty.path().c_str(), kPortOwner, kPortGroup), 0)
        << "the test runs as root, to give the terminal an owner";
    ASSERT_EQ(::chmod(pty.path().c_str(), c.mode), 0);
    std::string expected;
    if (c.extra) {
        options_.extraPorts = {pty.path()};
        expected = pty.path();
    } else {
        addPort("ttyUSB0", pty.path());
        expected = dev("ttyUSB0");
    }
    if (c.console) {
        // The console on a serial port, named as the kernel names it, with its device number.
        struct stat st {};
        ASSERT_EQ(::stat(pty.path().c_str(), &st), 0);
        const std::string name = c.extra ? "ttyS0" : "ttyUSB0";
        const auto classRoot = root_.path() / "sys/class/tty";
        std::filesystem::create_directories(classRoot / "console");
        std::filesystem::create_directories(classRoot / name);
        std::ofstream(classRoot / "console/active") << "tty0 " << name << "\n";
        std::ofstream(classRoot / name / "dev")
            << ::major(st.st_rdev) << ":" << ::minor(st.st_rdev) << "\n";
    }
    options_.user = askerOf(c.asker);

    OpenWatch watch(pty.path());
    if (c.listed)
        EXPECT_THAT(listSerialPorts(options_), ElementsAre(expected));
    else
        EXPECT_THAT(listSerialPorts(options_), IsEmpty());
    EXPECT_EQ(watch.opens(), 0);

    if (c.console) {
        // Named anyway (by its own node: a name must lie under /dev), a console is refused
        // before it is opened.
        SerialPort port(options_);
        port.open(pty.path());
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(port.lastFailure().error, SerialError::Terminal);
        EXPECT_EQ(watch.opens(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingByAccess,
    ::testing::Values(
        AccessCase{"OwnerReadWrite", 0600, Asker::Owner, false, false, true},
        AccessCase{"OwnerReadOnly", 0400, Asker::Owner, false, false, false},
        AccessCase{"OwnerDeniedThoughGroupMay", 0066, Asker::Owner, false, false, false},
        AccessCase{"MainGroupReadWrite", 0660, Asker::MainGroup, false, false, true},
        AccessCase{"OtherGroupReadWrite", 0660, Asker::OtherGroups, false, false, true},
        AccessCase{"GroupReadOnly", 0640, Asker::OtherGroups, false, false, false},
        AccessCase{"OwnerOnlyAskedByGroup", 0600, Asker::MainGroup, false, false, false},
        AccessCase{"GroupDeniedThoughOthersMay", 0606, Asker::MainGroup, false, false, false},
        AccessCase{"OthersReadWrite", 0666, Asker::Others, false, false, true},
        AccessCase{"GroupPortAskedByOthers", 0660, Asker::Others, false, false, false},
        AccessCase{"RootWhateverTheMode", 0000, Asker::Root, false, false, true},
        AccessCase{"ExtraPortWithoutAccess", 0600, Asker::Others, false, true, false},
        AccessCase{"ExtraPortWithAccess", 0666, Asker::Others, false, true, true},
        AccessCase{"ConsoleInSysfs", 0666, Asker::Owner, true, false, false},
        AccessCase{"ConsoleAsExtraPort", 0666, Asker::Root, true, true, false}),
    [](const auto& param) { return std::string(param.param.name); });

// The group to join is named only when joining it would give access and it is a group for
// serial ports; otherwise an administrator has to grant access.
TEST(SerialAccess, TheGroupToJoinIsASerialGroupThatMayReadAndWrite) {
    struct GroupCase {
        const char* group;
        unsigned mode;
        const char* join;
    };
    const std::vector<GroupCase> cases = {
        {"dialout", 0660, "dialout"}, {"uucp", 0660, "uucp"}, {"dialout", 0600, ""},
        {"dialout", 0640, ""},        {"root", 0660, ""},     {"dialout", 0666, "dialout"},
    };
    Pty pty;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " " + std::to_string(c.mode));
        const ::group* entry = ::getgrnam(c.group);
        if (entry == nullptr) continue;  // a system without this group
        ASSERT_EQ(::chown(pty.path().c_str(), 0, entry->gr_gid), 0);
        ASSERT_EQ(::chmod(pty.path().c_str(), c.mode), 0);
        EXPECT_EQ(serialGroupOf(pty.path()), c.join);
    }
    EXPECT_EQ(serialGroupOf("/dev/qv-no-such-port"), "");
}

// ---- Listing without opening: what others hold ----

// How another program holds the port while the listing runs.
enum class Other {
    Nobody,
    Descriptor,        // another process has it open
    Lock,              // another process has it open and locked
    Exclusive,         // another process has it open in exclusive mode
    LockHere,          // this process has it open and locked
    LiveUucpLock,      // a UUCP lock file names a live process
    BinaryUucpLock,    // the same in the old binary form
    StaleUucpLock,     // a UUCP lock file names a process that has ended
    FarEnd,            // the process that made the pseudo-terminal keeps both ends open
    FarEndAndAnother,  // that, and another process has it open
};

struct HeldCase {
    const char* name;
    Other other;
    bool listed;
};

void PrintTo(const HeldCase& c, std::ostream* out) {
    *out << c.name;
}

// Where the port comes from: sysfs, or QUORVALINDA_EXTRA_PORTS.
enum class Source { Sysfs, ExtraPorts };

void PrintTo(Source source, std::ostream* out) {
    *out << (source == Source::Sysfs ? "sysfs" : "extra port");
}

class ListingBesideOthers : public SerialListing,
                            public ::testing::WithParamInterface<std::tuple<HeldCase, Source>> {};

TEST_P(ListingBesideOthers, OffersOnlyFreePortsAndOpensNone) {
    const auto& [c, source] = GetParam();
    std::unique_ptr<Pty> mine;
    std::unique_ptr<OtherProcess> farEnd;
    std::string target;
    if (c.other == Other::FarEnd || c.other == Other::FarEndAndAnother) {
        farEnd = std::make_unique<OtherProcess>(Hold::FarEnd);
        target = farEnd->path();
    } else {
        mine = std::make_unique<Pty>();
        target = mine->path();
    }
    std::string expected;
    std::string lockName;
    if (source == Source::Sysfs) {
        addPort("ttyUSB0", target);
        expected = dev("ttyUSB0");
        lockName = "ttyUSB0";
    } else {
        options_.extraPorts = {target};
        expected = target;
        lockName = target.substr(target.rfind('/') + 1);
    }

    std::unique_ptr<OtherProcess> holder;
    int here = -1;
    switch (c.other) {
        case Other::Nobody:
        case Other::FarEnd:
            break;
        case Other::Descriptor:
        case Other::FarEndAndAnother:
            holder = std::make_unique<OtherProcess>(Hold::Descriptor, target);
            break;
        case Other::Lock:
            holder = std::make_unique<OtherProcess>(Hold::Lock, target);
            break;
        case Other::Exclusive:
            holder = std::make_unique<OtherProcess>(Hold::Exclusive, target);
            break;
        case Other::LockHere:
            here = ::open(target.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_EQ(::flock(here, LOCK_EX | LOCK_NB), 0);
            break;
        case Other::LiveUucpLock:
        case Other::BinaryUucpLock:
            holder = std::make_unique<OtherProcess>(Hold::Nothing);
            uucpLock(lockName, holder->pid(), c.other == Other::BinaryUucpLock);
            break;
        case Other::StaleUucpLock:
            uucpLock(lockName, endedProcess());
            break;
    }

    OpenWatch watch(target);
    const std::vector<std::string> listed = listSerialPorts(options_);
    EXPECT_EQ(watch.opens(), 0) << "the listing opened the port";
    if (c.listed)
        EXPECT_THAT(listed, ElementsAre(expected));
    else
        EXPECT_THAT(listed, IsEmpty());
    if (here >= 0) ::close(here);
    // The exclusive mode a holder set outlives it on a pseudo-terminal.
    if (mine) ::ioctl(mine->slave(), TIOCNXCL);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingBesideOthers,
    ::testing::Combine(::testing::Values(HeldCase{"Nobody", Other::Nobody, true},
                                         HeldCase{"DescriptorElsewhere", Other::Descriptor, false},
                                         HeldCase{"LockElsewhere", Other::Lock, false},
                                         HeldCase{"ExclusiveElsewhere", Other::Exclusive, false},
                                         HeldCase{"LockHere", Other::LockHere, false},
                                         HeldCase{"LiveUucpLock", Other::LiveUucpLock, false},
                                         HeldCase{"BinaryUucpLock", Other::BinaryUucpLock, false},
                                         HeldCase{"StaleUucpLock", Other::StaleUucpLock, true},
                                         HeldCase{"FarEndOnly", Other::FarEnd, true},
                                         HeldCase{"FarEndAndAnother", Other::FarEndAndAnother,
                                                  false}),
                       ::testing::Values(Source::Sysfs, Source::ExtraPorts)),
    [](const auto& param) {
        return std::string(std::get<0>(param.param).name) +
               (std::get<1>(param.param) == Source::Sysfs ? "InSysfs" : "AsExtraPort");
    });

// The same judgement from a process tree the test makes up: locks and descriptors as
// /proc shows them.
struct FakeProcCase {
    const char* name;
    std::function<void(const std::filesystem::path& proc, const std::string& port)> fill;
    bool listed;
};

std::string lockedFile(const std::string& path, ino_t inodeOffset = 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino + inodeOffset));
    return text;
}

std::string ptyIndex(const std::string& path, unsigned offset = 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "?";
    return std::to_string(::minor(st.st_rdev) + offset);
}

void openIn(const std::filesystem::path& proc, int pid, int fd, const std::string& target) {
    const auto dir = proc / std::to_string(pid) / "fd";
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(target, dir / std::to_string(fd));
}

TEST_F(SerialListing, JudgesFromLocksAndDescriptorsAsTheProcessTreeShowsThem) {
    namespace fs = std::filesystem;
    const std::vector<FakeProcCase> cases = {
        {"NothingHeld",
         [](const fs::path& proc, const std::string&) { writeFile(proc / "locks", ""); }, true},
        // Nothing tells that the node is a terminal driver's line.
        {"NoDriversTable",
         [](const fs::path& proc, const std::string&) { fs::remove(proc / "tty/drivers"); }, false},
        {"NoLocksFile", [](const fs::path&, const std::string&) {}, true},
        {"FlockOnTheNode",
         [](const fs::path& proc, const std::string& port) {
             writeFile(proc / "locks",
                       "1: FLOCK  ADVISORY  WRITE 4242 " + lockedFile(port) + " 0 EOF\n");
         },
         false},
        {"PosixLockOnTheNode",
         [](const fs::path& proc, const std::string& port) {
             writeFile(proc / "locks",
                       "1: FLOCK  ADVISORY  WRITE 17 00:05:3 0 EOF\n"
                       "2: POSIX  ADVISORY  WRITE 4242 " +
                           lockedFile(port) + " 0 EOF\n");
         },
         false},
        {"WaitingForALockOnTheNode",
         [](const fs::path& proc, const std::string& port) {
             writeFile(proc / "locks",
                       "1: FLOCK  ADVISORY  WRITE 17 00:05:3 0 EOF\n"
                       "1: -> FLOCK  ADVISORY  WRITE 4242 " +
                           lockedFile(port) + " 0 EOF\n");
         },
         false},
        {"LockOnAnotherFile",
         [](const fs::path& proc, const std::string& port) {
             writeFile(proc / "locks",
                       "1: FLOCK  ADVISORY  WRITE 4242 " + lockedFile(port, 1) + " 0 EOF\n");
         },
         true},
        {"OpenInAProcess",
         [](const fs::path& proc, const std::string& port) { openIn(proc, 4242, 5, port); }, false},
        {"OpenByItsFarEnd",
         [](const fs::path& proc, const std::string& port) {
             openIn(proc, 4242, 5, port);
             openIn(proc, 4242, 6, "/dev/ptmx");
             writeFile(proc / "4242/fdinfo/6",
                       "pos:\t0\nflags:\t02\nmnt_id:\t24\nino:\t2\n"
                       "tty-index:\t" +
                           ptyIndex(port) + "\n");
         },
         true},
        {"OpenByTheFarEndOfAnother",
         [](const fs::path& proc, const std::string& port) {
             openIn(proc, 4242, 5, port);
             openIn(proc, 4242, 6, "/dev/ptmx");
             writeFile(proc / "4242/fdinfo/6", "tty-index:\t" + ptyIndex(port, 1) + "\n");
         },
         false},
        {"OtherFilesOnly",
         [](const fs::path& proc, const std::string&) {
             openIn(proc, 4242, 0, "/dev/null");
             openIn(proc, 4242, 1, "socket:[4242]");
             openIn(proc, 4242, 2, "/tmp");
             openIn(proc, 4243, 0, "/dev/pts/no-such-terminal");
         },
         true},
    };
    Pty pty;
    addPort("ttyUSB0", pty.path());
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path proc = root_.path() / ("proc-" + std::to_string(row++));
        writeFile(proc / "tty/drivers", std::string(kDriversTable));
        c.fill(proc, pty.path());
        options_.procRoot = proc.string();
        if (c.listed)
            EXPECT_THAT(listSerialPorts(options_), ElementsAre(dev("ttyUSB0")));
        else
            EXPECT_THAT(listSerialPorts(options_), IsEmpty());
    }
}

// Ports coming and going, as the system reports them: a followed pseudo-terminal that goes is
// counted once and the owner is called back; another one going is not counted for it.
TEST(SerialPortChanges, AFollowedPortThatGoesIsCountedAndTheOwnerCalledBack) {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    PortChanges changes([&] {
        std::lock_guard lock(mutex);
        ++calls;
        changed.notify_all();
    });
    if (changes.failure().why == PortWatchFailure::Why::System)
        GTEST_SKIP() << "no inotify here: " << changes.failure().message;
    // Waits, call back after call back, until the port's departures are `count` (other
    // programs' terminals come and go too, and call back as well).
    const auto counted = [&](const std::string& port, std::uint64_t count) {
        for (;;) {
            int seen = 0;
            {
                std::lock_guard lock(mutex);
                seen = calls;
            }
            if (changes.departures(port) == count) return true;
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, 10s, [&] { return calls > seen; })) return false;
        }
    };
    auto followed = std::make_unique<Pty>();
    auto other = std::make_unique<Pty>();
    const std::string port = followed->path();
    const std::string otherPort = other->path();
    EXPECT_EQ(changes.departures(port), 0u);
    EXPECT_EQ(changes.departures(otherPort), 0u);

    // The owner hears of it from the watch's own thread, before it asks.
    other.reset();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return calls > 0; })) << "never called back";
    }
    ASSERT_TRUE(counted(otherPort, 1)) << "no report of a terminal that went";
    EXPECT_EQ(changes.departures(port), 0u);

    followed.reset();
    ASSERT_TRUE(counted(port, 1)) << "no report of the followed terminal that went";
    EXPECT_EQ(changes.departures(otherPort), 1u);
}

// One rule for which device a port is (the listing, the named ports and --wait use it): every
// name of one node is the same device, and a node made again, even for the same device number
// under the same name, is another device (an adapter plugged in again as the same ttyUSB0).
TEST(SerialDevices, EveryNameOfANodeIsOneDeviceAndANodeMadeAgainIsAnother) {
    namespace fs = std::filesystem;
    test::DevFolder dev;
    const std::string node = dev.deviceNode("/dev/null", "port");
    if (node.empty()) GTEST_SKIP() << "making device nodes takes root";
    const std::string link = (dev.path() / "by-id-link").string();
    fs::create_symlink(node, link);
    const std::string other = (dev.path() / "other").string();
    ASSERT_EQ(::symlink("/dev/null", other.c_str()), 0);

    const std::uint64_t first = deviceOf(node);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(deviceOf(link), first);
    EXPECT_NE(deviceOf(other), first);  // the machine's own node of the same device
    EXPECT_EQ(distinctPorts({node, link, other, node}), (std::vector<std::string>{node, other}));

    // Made again: the same number, the same name, another device; the link follows the name.
    // The old node is held open so that its inode cannot be reused.
    const int held = ::open(node.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(held, 0);
    fs::remove(node);
    EXPECT_EQ(deviceOf(node), 0u);
    EXPECT_EQ(deviceOf(link), 0u);
    ASSERT_EQ(dev.deviceNode("/dev/null", "port"), node);
    EXPECT_NE(deviceOf(node), 0u);
    EXPECT_NE(deviceOf(node), first);
    EXPECT_EQ(deviceOf(link), deviceOf(node));
    ::close(held);
}

// A pseudo-terminal is any slave of the majors 136 to 143 (the kernel numbers them on from 136,
// 2^20 to a major): its far end leaves it free, and it is the simulated device's kind of line.
// Each is a node made in a folder of the test's own, with a drivers' table that names its major.
struct PtyMajorCase {
    std::uint32_t major;
    bool pty;
};

TEST_F(SerialListing, EveryPseudoTerminalMajorIsOneAndNoOther) {
    namespace fs = std::filesystem;
    test::DevFolder dev;
    constexpr std::uint32_t kMinor = 5;
    const std::vector<PtyMajorCase> cases = {{135, false}, {136, true}, {137, true},
                                             {140, true},  {143, true}, {144, false}};
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.major);
        const std::string node = (dev.path() / ("pty-" + std::to_string(c.major))).string();
        if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(c.major, kMinor)) != 0)
            GTEST_SKIP() << "making device nodes takes root";
        const serial_detail::DeviceNumber number{c.major, kMinor};
        EXPECT_EQ(serial_detail::isPtySlave(number), c.pty);
        EXPECT_EQ(isSimulatedPort(node), c.pty);
        EXPECT_EQ(portKindOf(node, options_.sysfsRoot) == PortKind::PseudoTerminal, c.pty);

        // Held only by the process that holds its master too: free as a pseudo-terminal, held
        // as any other line.
        const fs::path proc = root_.path() / ("proc-major-" + std::to_string(row++));
        writeFile(proc / "tty/drivers", "some_line            /dev/x      " +
                                            std::to_string(c.major) + " 0-1048575 " +
                                            (c.pty ? "pty:slave" : "serial") + "\n");
        openIn(proc, 4242, 5, node);
        openIn(proc, 4242, 6, "/dev/ptmx");
        const std::uint64_t index =
            (std::uint64_t{c.major} - serial_detail::kFirstPtySlaveMajor) * (1u << 20) + kMinor;
        writeFile(proc / "4242/fdinfo/6", "tty-index:\t" + std::to_string(index) + "\n");
        options_.procRoot = proc.string();
        options_.user = PortUser{0, 0, {}};
        options_.extraPorts = {node};
        if (c.pty)
            EXPECT_THAT(listSerialPorts(options_), ElementsAre(node));
        else
            EXPECT_THAT(listSerialPorts(options_), IsEmpty());
    }
}

}  // namespace
}  // namespace qv
