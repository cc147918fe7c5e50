// The POSIX backend (Linux): opening and configuring a terminal device, the reader thread that
// cuts arrivals into pieces, writing, and releasing the device.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "serial/node_linux.h"
#include "serial/serial_internal.h"
#include "serial/threaded_port.h"

namespace qv::serial_detail {
namespace {

using namespace std::chrono_literals;

constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
constexpr auto kWriteRest = 1ms;
// How often a wait for the output to be sent looks again.
constexpr auto kDrainLook = 1ms;

std::string systemText(int error) {
    return std::generic_category().message(error);
}

SerialFailure failureOf(SerialError error, int systemError) {
    return {error, systemError, systemText(systemError)};
}

// The vocabulary for an open(2) that fails.
SerialError openErrorKind(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return SerialError::Permission;
        case EBUSY:
        case EWOULDBLOCK:
            return SerialError::Busy;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            return SerialError::Resource;
        default:  // ENOENT, ENXIO, ENODEV, and paths that lead to no device at all
            return SerialError::NotFound;
    }
}

timespec toTimespec(std::chrono::nanoseconds d) {
    if (d < 0ns) d = 0ns;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds.count());
    ts.tv_nsec = static_cast<long>((d - seconds).count());
    return ts;
}

// The device's descriptor together with what this program has done to the line, undone in the
// right order when it is released: unsent and unread bytes discarded, the line settings found
// at open put back (as terminal programs do), the driver's low-latency mode dropped if this
// program turned it on, exclusive mode given back (a pseudo-terminal keeps it after the close
// otherwise), the lock released, the descriptor closed. A line that was never ours (its lock
// was refused) is closed and nothing else.
class LineClaim {
  public:
    explicit LineClaim(int fd) : fd_(fd) {}
    ~LineClaim() { release(); }
    LineClaim(const LineClaim&) = delete;
    LineClaim& operator=(const LineClaim&) = delete;

    int fd() const { return fd_.get(); }
    bool isHeld() const { return static_cast<bool>(fd_); }
    void markLocked() { locked_ = true; }
    void markOwned(const SavedLine& found) { found_ = found; }
    void markExclusive() { exclusive_ = true; }
    void markLowLatency() { lowLatency_ = true; }

    void release() {
        if (!fd_) return;
        const int fd = fd_.get();
        if (found_) {
            (void)::tcflush(fd, TCIOFLUSH);
            (void)restoreLine(fd, *found_);
        }
        if (lowLatency_) dropLowLatency(fd);
        if (exclusive_) (void)::ioctl(fd, TIOCNXCL);
        if (locked_) (void)::flock(fd, LOCK_UN);
        fd_.reset();
        found_.reset();
        exclusive_ = locked_ = lowLatency_ = false;
    }

  private:
    UniqueFd fd_;
    std::optional<SavedLine> found_;  // set once the line is ours
    bool locked_ = false;
    bool exclusive_ = false;
    bool lowLatency_ = false;
};

// Refuses a device that is no serial line, from its node alone: before it is opened (nothing
// but a terminal driver's line is ever opened), and again for the descriptor opened. True when
// it is a line.
bool mayBeSerialLine(const struct stat& node, const LineJudge& judge, SerialFailure& failure) {
    switch (judge.kindOf(node)) {
        case DeviceKind::SerialLine:
            return true;
        case DeviceKind::NotSerial:
            failure = {SerialError::NotSerial, ENOTTY, "not a serial port"};
            return false;
        case DeviceKind::OwnTerminal:
            failure = {SerialError::Terminal, 0, "the terminal this program runs in"};
            return false;
        case DeviceKind::Console:
            failure = {SerialError::Terminal, 0, "a console"};
            return false;
    }
    return false;
}

// Sets DTR and RTS inactive; 0 or the errno. A line without modem lines (a pseudo-terminal)
// refuses with ENOTTY or EINVAL, which counts as done.
int dropModemLines(int fd) {
    const int modemLines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIC, &modemLines) == 0 || errno == ENOTTY || errno == EINVAL) return 0;
    return errno;
}

// True when another program has put the terminal in exclusive mode. Such a program does not
// keep root out (the kernel lets root through), so the flag is read rather than relied on.
bool heldExclusiveByOther(int fd) {
    int exclusive = 0;
    return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

class PosixPort final : public ThreadedPort {
  public:
    PosixPort(std::unique_ptr<LineClaim> line, UniqueFd wake, UniqueFd outputStop,
              std::chrono::milliseconds burstGap)
        : line_(std::move(line)),
          wake_(std::move(wake)),
          outputStop_(std::move(outputStop)),
          burstGap_(burstGap) {}

  private:
    // What reading a ready line gave.
    enum class Take {
        Drained,  // took everything that was waiting
        Full,     // the piece is full; more may be waiting
        Nothing,  // the line said it was ready but gave nothing
        Gone,     // the far end is gone
    };

    // The wake-ups are written once and never read, so they stay readable for everyone that
    // polls them from then on.
    void wakeReader() override { (void)::eventfd_write(wake_.get(), 1); }
    void wakeWriter() override { (void)::eventfd_write(outputStop_.get(), 1); }
    bool holdsDevice() const override { return line_->isHeld(); }
    void discardUnsent() override { (void)::tcflush(line_->fd(), TCOFLUSH); }
    void discardUnread() override { (void)::tcflush(line_->fd(), TCIFLUSH); }
    void releaseDevice() override { line_->release(); }

    // Whether the line has sent everything it was given: the driver's queue (TIOCOUTQ) is empty,
    // so the bytes have left the computer (for a USB adapter: handed to the adapter). The
    // transmitter's own flag (TIOCSERGETLSR) is not asked: a USB driver learns it only from the
    // adapter's next status packet, which an adapter that has nothing to send may never give
    // (QEMU's FTDI does not), and a UART's 16-byte FIFO sends its last bytes within
    // microseconds anyway. Nothing when the line cannot say (gone, hung up).
    static std::optional<bool> outputSent(int fd) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return std::nullopt;
        return queued == 0;
    }

    // Not tcdrain: it waits without a bound, and for ever on a line that takes nothing.
    bool waitUntilSent(std::chrono::steady_clock::time_point deadline) override {
        const int fd = line_->fd();
        for (;;) {
            const std::optional<bool> sent = outputSent(fd);
            if (!sent) return false;
            if (*sent) return true;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0ns) return false;
            pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {outputStop_.get(), POLLIN, 0}};
            const timespec look = toTimespec(std::min<std::chrono::nanoseconds>(left, kDrainLook));
            const int r = ::ppoll(fds, 2, &look, nullptr);
            if (r < 0 && errno != EINTR) return false;
            if (r > 0) return false;  // closing, or output stopped
        }
    }

    std::size_t writeAll(std::string_view bytes) override {
        const int fd = line_->fd();
        const auto deadline = std::chrono::steady_clock::now() +
                              kWriteTimePerByte * static_cast<long long>(bytes.size()) +
                              kWriteTimeFixed;
        std::size_t taken = 0;
        bool roomPromised = false;  // the last wait said there was room
        while (taken < bytes.size() && !outputStopped()) {
            const ssize_t n = ::write(fd, bytes.data() + taken, bytes.size() - taken);
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                roomPromised = false;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;  // dropped
            // The driver's queue is full: wait for room, for the deadline, for stopped output or
            // for close. A driver that promises room and then takes nothing gets a rest, not a
            // spin.
            if (roomPromised) std::this_thread::sleep_for(kWriteRest);
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0ns) break;
            pollfd fds[3] = {
                {wake_.get(), POLLIN, 0}, {outputStop_.get(), POLLIN, 0}, {fd, POLLOUT, 0}};
            const timespec timeout = toTimespec(left);
            const int r = ::ppoll(fds, 3, &timeout, nullptr);
            if (r < 0 && errno != EINTR) break;
            if (fds[0].revents != 0 || fds[1].revents != 0) break;
            if ((fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
            roomPromised = (fds[2].revents & POLLOUT) != 0;
        }
        return taken;
    }

    // Waits until the line has news or close wakes the reader. Returns the line's poll events,
    // 0 when the time ran out (or poll failed, after a rest), -1 when the reader must stop.
    int waitForLine(const timespec* timeout) {
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {line_->fd(), POLLIN, 0}};
        for (;;) {
            const int r = ::ppoll(fds, 2, timeout, nullptr);
            if (r < 0) {
                if (errno == EINTR) continue;
                std::this_thread::sleep_for(kReaderRest);
                return stopping() ? -1 : 0;
            }
            if (fds[0].revents != 0) return -1;
            return r == 0 ? 0 : fds[1].revents;
        }
    }

    // Once the far end is gone only close matters: wait for it alone, without touching the line.
    void waitForStop() {
        pollfd fd{wake_.get(), POLLIN, 0};
        while (!stopping()) {
            const int r = ::poll(&fd, 1, -1);
            if (r > 0) return;
            if (r < 0 && errno != EINTR) std::this_thread::sleep_for(kReaderRest);
        }
    }

    // Reads what is waiting into the piece, up to kMaxPiece bytes.
    Take take(PieceAssembly& piece, int events) {
        if ((events & POLLNVAL) != 0) return Take::Gone;
        const bool hungUp = (events & (POLLHUP | POLLERR)) != 0;
        bool first = true;
        char buffer[SerialPort::kMaxPiece];
        while (piece.room() > 0) {
            const ssize_t n = ::read(line_->fd(), buffer, piece.room());
            if (n > 0) {
                piece.append(std::string_view(buffer, static_cast<std::size_t>(n)));
                first = false;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // With VMIN = VTIME = 0 an empty line reads as 0 bytes. Right after the line said
            // it was readable, that (like a hang-up) means the far end is gone.
            if (n == 0) return first || hungUp ? Take::Gone : Take::Drained;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (hungUp) return Take::Gone;
                return first ? Take::Nothing : Take::Drained;
            }
            return Take::Gone;  // EIO, ENXIO, ENODEV, or anything else the line cannot recover
        }
        return Take::Full;
    }

    void readLoop() override {
        PieceAssembly piece(pieceRule(), SerialPort::kMaxPiece);
        for (;;) {
            // Between arrivals: for ever, or until the owner is to hear that the line is quiet.
            const auto idle = piece.idleWait(std::chrono::steady_clock::now());
            const timespec idleWait = toTimespec(idle.value_or(std::chrono::milliseconds(0)));
            const int events = waitForLine(idle ? &idleWait : nullptr);
            if (events < 0) return;
            if (events == 0) {
                if (piece.takeQuiet(std::chrono::steady_clock::now()) && !noticeQuiet()) return;
                continue;
            }
            Take taken = take(piece, events);
            // The burst goes on while more bytes arrive within the gap, unless the piece is
            // already a complete answer; the first part of an announced answer waits for its rest.
            while (taken == Take::Drained && !piece.complete()) {
                const timespec wait = toTimespec(piece.wait(burstGap_));
                const int more = waitForLine(&wait);
                if (more < 0) return;  // closing: what was read is discarded like unread bytes
                if (more == 0) {
                    if (piece.awaitsRest()) continue;
                    break;
                }
                taken = take(piece, more);
            }
            if (!piece.empty() && !deliver(piece)) return;
            if (taken == Take::Gone) {
                if (piece.takeQuietForGood() && !noticeQuiet()) return;
                reportGone();
                waitForStop();
                return;
            }
            if (taken == Take::Nothing) std::this_thread::sleep_for(kReaderRest);
        }
    }

    const std::unique_ptr<LineClaim> line_;
    // Written once by close; wakes the reader and a write waiting for room.
    const UniqueFd wake_;
    // Written once by stopOutput; wakes a write waiting for room.
    const UniqueFd outputStop_;
    const std::chrono::milliseconds burstGap_;
};

}  // namespace

std::int32_t portNumber(std::string_view name) {
    return posixPortNumber(name);
}

SerialFailure judgeName(const std::string& name, const SerialOptions& options) {
    SerialFailure failure;
    const LineJudge judge = LineJudge::of(options);
    const FoundNode node = judge.find(name);
    if (node.error != 0)
        failure = failureOf(openErrorKind(node.error), node.error);
    else
        (void)mayBeSerialLine(node.node, judge, failure);
    return failure;
}

std::shared_ptr<OpenPort> openPort(const std::string& name, const SerialOptions& options,
                                   SerialFailure& failure) {
    // What the device is, from its node: nothing is opened or changed until it is a line, and
    // then the node judged is the one opened.
    const LineJudge judge = LineJudge::of(options);
    const FoundNode node = judge.find(name);
    if (node.error != 0) {
        failure = failureOf(openErrorKind(node.error), node.error);
        return nullptr;
    }
    if (!mayBeSerialLine(node.node, judge, failure)) return nullptr;

    UniqueFd opening = openFoundNode(node, kOpenFlags);
    if (!opening) {
        const int error = errno;
        failure = failureOf(openErrorKind(error), error);
        return nullptr;
    }
    const int fd = opening.get();
    auto line = std::make_unique<LineClaim>(opening.release());
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        failure = failureOf(SerialError::Resource, errno);
        return nullptr;
    }
    if (!mayBeSerialLine(opened, judge, failure)) return nullptr;
    // A device that is no terminal has no line settings (/dev/null, /dev/zero).
    SavedLine found;
    if (const int error = saveLine(fd, found); error != 0) {
        failure = error == ENOTTY || error == EINVAL
                      ? SerialFailure{SerialError::NotSerial, error, "not a serial port"}
                      : failureOf(SerialError::Settings, error);
        return nullptr;
    }

    // Held by another program: let go at once and touch nothing.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        failure =
            failureOf(error == EWOULDBLOCK ? SerialError::Busy : SerialError::Resource, error);
        return nullptr;
    }
    line->markLocked();
    if (heldExclusiveByOther(fd)) {
        failure = failureOf(SerialError::Busy, EBUSY);
        return nullptr;
    }
    line->markOwned(found);

    if (::ioctl(fd, TIOCEXCL) != 0) {
        const int error = errno;
        failure = failureOf(error == EBUSY ? SerialError::Busy : SerialError::Settings, error);
        return nullptr;
    }
    line->markExclusive();

    // DTR and RTS inactive, before and after the line settings: a line left at rate 0 raises
    // both when it gets a rate. A pseudo-terminal has no modem lines and says so; that is fine.
    if (const int error = dropModemLines(fd); error != 0) {
        failure = failureOf(SerialError::Settings, error);
        return nullptr;
    }
    std::string why;
    LineFacts facts;
    unsigned made = 0;
    if (const int error = applyRawLine(fd, kLineRate, why, &made); error != 0) {
        failure = why.empty() ? failureOf(SerialError::Settings, error)
                              : SerialFailure{SerialError::Settings, 0, why};
        return nullptr;
    }
    if (const int error = dropModemLines(fd); error != 0) {
        failure = failureOf(SerialError::Settings, error);
        return nullptr;
    }
    if (::tcflush(fd, TCIOFLUSH) != 0) {
        failure = failureOf(SerialError::Settings, errno);
        return nullptr;
    }
    facts.rate = made;
    if (requestLowLatency(fd, facts.lowLatency)) line->markLowLatency();

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    UniqueFd outputStop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake || !outputStop) {
        failure = failureOf(SerialError::Resource, errno);
        return nullptr;
    }
    auto port = std::make_shared<PosixPort>(std::move(line), std::move(wake), std::move(outputStop),
                                            options.burstGap);
    port->setLineFacts(facts);
    return port;
}

}  // namespace qv::serial_detail

namespace qv {

std::string systemErrorText(int error) {
    return serial_detail::systemText(error);
}

std::string systemErrorTextInEnglish(int error) {
    // glibc's own English description, whatever the locale.
    if (const char* text = ::strerrordesc_np(error)) return text;
    return "system error " + std::to_string(error);
}

}  // namespace qv
