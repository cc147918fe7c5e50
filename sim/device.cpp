// The simulated device: a pseudo-terminal pair whose master side speaks the boot loader's part
// of the exchange. One thread serves the line with poll; an eventfd wakes it for stop().

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "resources/resources.h"
#include "sim/line_rate.h"
#include "sim/sim.h"
#include "upload/page_transfer.h"

namespace qv::sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPageSize = 256;
constexpr std::string_view kVers = "VERS";
constexpr std::string_view kPusk = "PUSK";
constexpr std::string_view kFinalSuffix = "FZ";
constexpr std::size_t kReadChunk = 4096;
// A paced write goes out in groups of at most this many bytes, each when its last byte would
// have crossed the line; a reply or an answer is therefore one write.
constexpr std::size_t kPacedGroup = 64;

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

void makeRaw(int fd, const char* what) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) throwErrno(what);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) throwErrno(what);
}

// The bytes a line would have carried in `elapsed`, and the time `bytes` bytes take.
std::uint64_t lineBytesIn(Clock::duration elapsed) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (ns <= 0) return 0;
    return static_cast<std::uint64_t>(ns) * kLineBitsPerSecond /
           (kLineBitsPerByte * 1'000'000'000ULL);
}

Clock::duration lineDuration(std::uint64_t bytes) {
    return std::chrono::duration_cast<Clock::duration>(lineTime(static_cast<std::size_t>(bytes)));
}

// One direction of a paced line: bytes counted from the moment the line last became busy, so
// that every deadline is absolute and oversleeping never accumulates.
struct LineClock {
    Clock::time_point start{};
    std::uint64_t count = 0;

    Clock::time_point freeAt() const { return start + lineDuration(count); }
    Clock::time_point dueAfter(std::uint64_t more) const {
        return start + lineDuration(count + more);
    }
    std::uint64_t availableBy(Clock::time_point now) const {
        const std::uint64_t total = lineBytesIn(now - start);
        return total > count ? total - count : 0;
    }
    void restartAt(Clock::time_point t) {
        start = t;
        count = 0;
    }
};

// A deterministic stream of noise bytes (xorshift32).
std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

std::string identificationReply(const Options& options) {
    std::string model = options.model;
    if (options.fault == Fault::PercentReply)
        model.insert(std::min<std::size_t>(2, model.size()), "%2");
    return "QUORVALINDA " + model + " " + options.version;
}

enum class Phase {
    Listening,   // looking for "VERS" in whatever arrives
    Identified,  // answered "VERS"; the first four bytes may be another "VERS"
    Uploading,   // counting image bytes; every 256 complete a page
    AwaitPusk,   // the final answer went out; the next four bytes should be "PUSK"
    Done,        // "PUSK" received; anything more is noted
};

// One entry of the output queue: bytes to write, or the hang-up, `delay` after the entry
// before it has gone out (or after it was queued, when the queue was empty).
struct Output {
    bool hangUp = false;
    std::string bytes;
    Clock::duration delay{};
    bool timed = false;
    Clock::time_point readyAt{};
    std::size_t written = 0;
    bool endsAnswer = false;  // the last write of a page's answer: its time is noted
    bool answer = false;      // a reply or an answer, or a part of one: its splits are counted
};

// Bytes on their way through a USB adapter: they reach the adapter one character time apart,
// byte k at base + the line time of baseCount + k + 1 bytes, and wait there for its next tick.
struct Held {
    std::string bytes;
    std::size_t sent = 0;
    Clock::time_point base{};
    std::uint64_t baseCount = 0;
    bool endsAnswer = false;

    Clock::time_point arrival(std::size_t k) const {
        return base + lineDuration(baseCount + k + 1);
    }
    // How many of the bytes have reached the adapter by `t`.
    std::size_t arrivedBy(Clock::time_point t) const {
        const std::uint64_t total = lineBytesIn(t - base);
        return total > baseCount ? static_cast<std::size_t>(
                                       std::min<std::uint64_t>(total - baseCount, bytes.size()))
                                 : 0;
    }
};

// The longest time the device takes to answer when it plays a latency timer.
constexpr auto kAnswerTimeSpread = 16ms;

}  // namespace

std::string_view faultName(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "none";
        case Fault::NoReply:
            return "no-reply";
        case Fault::GarbageReply:
            return "garbage-reply";
        case Fault::SplitReply:
            return "split-reply";
        case Fault::PercentReply:
            return "percent-reply";
        case Fault::WrongCrc:
            return "wrong-crc";
        case Fault::ExtraByte:
            return "extra-byte";
        case Fault::SplitAnswer:
            return "split-answer";
        case Fault::SilentFrom:
            return "silent-from";
        case Fault::HangUp:
            return "hang-up";
        case Fault::EarlyFinal:
            return "early-final";
        case Fault::LateAnswer:
            return "late-answer";
        case Fault::PuskReply:
            return "pusk-reply";
        case Fault::Noise:
            return "noise";
        case Fault::StopReading:
            return "stop-reading";
        case Fault::Chatter:
            return "chatter";
    }
    return "none";
}

std::optional<Fault> parseFault(std::string_view name) {
    auto squeeze = [](std::string_view text) {
        std::string out;
        for (char c : text) {
            if (c == '-' || c == '_') continue;
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return out;
    };
    const std::string wanted = squeeze(name);
    for (Fault fault : kAllFaults)
        if (squeeze(faultName(fault)) == wanted) return fault;
    return std::nullopt;
}

std::chrono::nanoseconds lineTime(std::size_t bytes) {
    const auto bits = static_cast<std::uint64_t>(bytes) * kLineBitsPerByte;
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(bits * 1'000'000'000ULL / kLineBitsPerSecond));
}

std::string Summary::line() const {
    std::string text = complete() ? "upload complete: " : "upload incomplete: ";
    text += std::to_string(versRequests) + " VERS, ";
    text += std::to_string(bytesReceived) + " image bytes, ";
    text += std::to_string(pagesAnswered) + " pages answered, ";
    text += finalAnswerSent ? "final answer sent, " : "no final answer, ";
    text += puskReceived ? "PUSK received, " : "no PUSK, ";
    text += imageMatches ? "image matches" : "image differs";
    if (latency.count() > 0) {
        const auto ms = [](std::chrono::nanoseconds d) {
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        text += ", latency timer " + std::to_string(latency.count()) + " ms: ";
        text += std::to_string(answersSplit) + " answers split, adapter held " + ms(adapterHold) +
                " ms, device answered in " + ms(answerDelay) + " ms";
    }
    if (bytesAfterPusk) text += ", bytes after PUSK";
    if (hungUp) text += ", hung up";
    if (!error.empty()) text += ", error: " + error;
    return text;
}

struct Device::Impl {
    explicit Impl(Options opts);
    ~Impl() {
        stop();
        restorePort();
    }
    void openPseudoTerminal();
    void openPort();
    void restorePort();

    void start();
    void stop();
    void serve();

    // Output queue (serving thread).
    void queue(std::string bytes, Clock::duration delay = {});
    void queueHangUp(Clock::duration delay);
    void markHead();
    bool flushOutput(Clock::time_point now, std::optional<Clock::time_point>& deadline,
                     bool& wantWritable);
    // With a latency timer: the entry goes onto the line into the adapter, which hands it on.
    void passToAdapter(Output& entry);
    bool flushAdapter(Clock::time_point now, std::optional<Clock::time_point>& deadline,
                      bool& wantWritable);
    Clock::time_point tickAtOrAfter(Clock::time_point t) const;
    // The device's time to answer a request: none on a pseudo-terminal's ideal line, from 0 to
    // 16 ms when it plays a latency timer (a real device's flash write varies, which moves its
    // answers against the adapter's ticks).
    Clock::duration answerTime();
    void hangUp();
    // The line towards the device takes no byte until `pause` has passed (StopReading).
    void stopLine();
    bool resumeLine(Clock::time_point now, std::optional<Clock::time_point>& deadline);
    // Chatter: queues the next CR LF when it is due.
    void chatter(Clock::time_point now, std::optional<Clock::time_point>& deadline);

    // Input (serving thread).
    bool readInput(Clock::time_point now, bool readable);
    void feed(const char* data, std::size_t size);
    void onVers();
    void imageByte(std::uint8_t byte);
    void onPageComplete(int page);
    void endRun();  // with the lock held
    void save();
    void fail(const std::string& what);
    // Writes to the master what it takes of `size` bytes (size > 0): how many it took; 0, with
    // wantWritable set, when it takes none now; nothing after a failure, which is reported.
    std::optional<std::size_t> writeToMaster(const void* bytes, std::size_t size,
                                             bool& wantWritable);

    Options options;
    std::vector<std::uint8_t> expected;
    bool versMayRepeat = true;
    UniqueFd master;  // the pseudo-terminal's master, or the port (Options::port)
    UniqueFd slave;   // our own hold on the pseudo-terminal (none on a port)
    termios found{};  // a port's settings when it was opened
    bool foundValid = false;
    UniqueFd wake;
    std::string path;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable changed;  // the run ended, or bytes came
    bool ended = false;
    std::size_t bytesTaken = 0;  // every byte read off the line
    Summary summary;
    std::vector<Clock::time_point> answerTimes;  // under mutex
    std::string log;
    bool logging = false;
    std::vector<std::uint8_t> image;

    // Serving thread only.
    Phase phase = Phase::Listening;
    std::string window;   // the last bytes seen while listening
    std::string pending;  // bytes held while they may still be "VERS" or "PUSK"
    std::uint16_t crc = 0xFFFF;
    std::deque<Output> out;
    Clock::time_point headSince{};
    LineClock rx;
    LineClock tx;
    bool rxIdle = true;
    bool saveDue = false;
    bool saved = false;
    bool lineStopped = false;
    Clock::time_point resumeAt{};
    // Chatter: a CR LF every `pause` until the first image byte.
    bool chattering = false;
    Clock::time_point nextChatter{};
    // The adapter (latency timer only).
    std::mt19937 random;
    Clock::time_point firstTick{};
    std::deque<Held> adapter;
};

Device::Impl::Impl(Options opts) : options(std::move(opts)) {
    if (options.pages < 1) throw std::invalid_argument("the device needs at least one page");
    if (options.faultPage < 0) throw std::invalid_argument("pages count from 1 (0: at \"VERS\")");
    expected = std::move(options.expected);
    options.expected.clear();
    if (expected.empty()) {
        const auto embedded = embeddedImage();
        const std::size_t size = static_cast<std::size_t>(options.pages) * kPageSize;
        expected.assign(size, 0);
        std::copy_n(embedded.begin(), std::min(size, embedded.size()), expected.begin());
    }
    // An image that itself begins with "VERS" could not be told from a repeated request.
    versMayRepeat =
        !(expected.size() >= kVers.size() &&
          std::equal(kVers.begin(), kVers.end(), expected.begin(),
                     [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    image.reserve(static_cast<std::size_t>(options.pages) * kPageSize);

    if (options.port.empty())
        openPseudoTerminal();
    else
        openPort();
    wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) throwErrno("eventfd");

    if (options.latency < 0ms) throw std::invalid_argument("a latency timer cannot be negative");
    summary.latency = options.latency;
    random.seed(options.seed != 0 ? options.seed : std::random_device{}());
    if (options.latency > 0ms) {
        std::uniform_int_distribution<long long> tickPhase(
            0, std::chrono::duration_cast<std::chrono::microseconds>(options.latency).count() - 1);
        firstTick = Clock::now() + std::chrono::microseconds(tickPhase(random));
    }
}

void Device::Impl::openPseudoTerminal() {
    master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) throwErrno("posix_openpt");
    if (::fcntl(master.get(), F_SETFD, FD_CLOEXEC) != 0) throwErrno("fcntl");
    if (::grantpt(master.get()) != 0) throwErrno("grantpt");
    if (::unlockpt(master.get()) != 0) throwErrno("unlockpt");
    char name[128] = {};
    if (const int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
        errno = rc;
        throwErrno("ptsname_r");
    }
    path = name;
    // Line settings made through the master apply to the pair; the slave is set raw as well
    // below, so that no echo, CR/NL translation or flow control ever alters a byte.
    makeRaw(master.get(), "raw master");
    const int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("fcntl");
    // Our own hold on the line: the pair lives on while the tool closes and reopens its port.
    slave = UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!slave.valid()) throwErrno("open pseudo-terminal");
    makeRaw(slave.get(), "raw pseudo-terminal");
}

// A real port: opened without becoming our terminal, exclusive, raw 8N1 at the line's rate,
// with what was waiting in it discarded. The settings found are put back at the end.
void Device::Impl::openPort() {
    path = options.port;
    master = UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master.valid()) throwErrno(path.c_str());
    if (!::isatty(master.get())) throw std::runtime_error(path + " is not a serial port");
    if (::tcgetattr(master.get(), &found) != 0) throwErrno("tcgetattr");
    foundValid = true;
    if (::flock(master.get(), LOCK_EX | LOCK_NB) != 0) throwErrno(path.c_str());
    ::ioctl(master.get(), TIOCEXCL);
    makeRaw(master.get(), "raw port");
    termios tio{};
    if (::tcgetattr(master.get(), &tio) != 0) throwErrno("tcgetattr");
    ::cfsetispeed(&tio, B38400);
    ::cfsetospeed(&tio, B38400);
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8;
    if (::tcsetattr(master.get(), TCSANOW, &tio) != 0) throwErrno("tcsetattr");
    setLineRate(master.get(), static_cast<unsigned>(kLineBitsPerSecond));  // 38400 stays else
    ::tcflush(master.get(), TCIOFLUSH);
}

// Puts back what openPort found.
void Device::Impl::restorePort() {
    if (!master.valid() || !foundValid) return;
    ::tcflush(master.get(), TCOFLUSH);
    ::ioctl(master.get(), TIOCNXCL);
    ::tcsetattr(master.get(), TCSANOW, &found);
}

Clock::duration Device::Impl::answerTime() {
    if (options.latency <= 0ms) return {};
    std::uniform_int_distribution<long long> spread(
        0, std::chrono::duration_cast<std::chrono::microseconds>(kAnswerTimeSpread).count());
    const auto time = std::chrono::microseconds(spread(random));
    summary.answerDelay += time;
    return time;
}

Clock::time_point Device::Impl::tickAtOrAfter(Clock::time_point t) const {
    if (t <= firstTick) return firstTick;
    const auto period = std::chrono::duration_cast<Clock::duration>(options.latency);
    const auto ticks = (t - firstTick + period - Clock::duration(1)) / period;
    return firstTick + ticks * period;
}

// The whole entry crosses the line into the adapter, one character time a byte from the moment
// the line is free; what the host will see of it is known now: a part at each tick.
void Device::Impl::passToAdapter(Output& entry) {
    const auto startAt = std::max(tx.freeAt(), entry.readyAt);
    if (startAt > tx.freeAt()) tx.restartAt(startAt);  // the line was idle
    Held held;
    held.bytes = std::move(entry.bytes);
    held.base = tx.start;
    held.baseCount = tx.count;
    held.endsAnswer = entry.endsAnswer;
    tx.count += held.bytes.size();
    if (entry.answer && !held.bytes.empty()) {
        const auto firstOut = tickAtOrAfter(held.arrival(0));
        const auto last = held.arrival(held.bytes.size() - 1);
        const auto lastOut = tickAtOrAfter(last);
        std::lock_guard lock(mutex);
        if (firstOut != lastOut) ++summary.answersSplit;
        summary.adapterHold += lastOut - last;
    }
    adapter.push_back(std::move(held));
    headSince = tx.freeAt();
}

// Hands the host, at each tick, every byte that has reached the adapter by then.
std::optional<std::size_t> Device::Impl::writeToMaster(const void* bytes, std::size_t size,
                                                       bool& wantWritable) {
    const ssize_t n = ::write(master.get(), bytes, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        fail("writing to the pseudo-terminal failed");
        return std::nullopt;
    }
    wantWritable = true;
    return 0;
}

bool Device::Impl::flushAdapter(Clock::time_point now, std::optional<Clock::time_point>& deadline,
                                bool& wantWritable) {
    while (!adapter.empty()) {
        Held& held = adapter.front();
        const auto tick = tickAtOrAfter(held.arrival(held.sent));
        if (now < tick) {
            deadline = deadline ? std::min(*deadline, tick) : tick;
            return true;
        }
        const std::size_t due = std::max(held.arrivedBy(tick), held.sent + 1) - held.sent;
        const auto n = writeToMaster(held.bytes.data() + held.sent, due, wantWritable);
        if (!n) return false;
        if (*n == 0) return true;
        held.sent += *n;
        if (held.sent == held.bytes.size()) {
            if (held.endsAnswer) {
                const auto wrote = Clock::now();
                std::lock_guard lock(mutex);
                answerTimes.push_back(wrote);
            }
            adapter.pop_front();
        } else if (*n < due) {
            wantWritable = true;
            return true;
        }
    }
    return true;
}

void Device::Impl::start() {
    if (thread.joinable() || !master.valid()) return;
    thread = std::thread([this] { serve(); });
}

void Device::Impl::stop() {
    if (!thread.joinable()) return;
    std::uint64_t count = 1;
    [[maybe_unused]] const auto written = ::write(wake.get(), &count, sizeof count);
    thread.join();
    [[maybe_unused]] const auto taken = ::read(wake.get(), &count, sizeof count);  // re-arm
}

void Device::Impl::serve() {
    // A paced line sleeps a quarter of a millisecond at a time; the default timer slack of
    // 50 us would make every one of those sleeps late.
    if (options.paced) ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    for (;;) {
        std::optional<Clock::time_point> deadline;
        bool wantWritable = false;
        if (!resumeLine(Clock::now(), deadline)) break;
        chatter(Clock::now(), deadline);
        if (!flushOutput(Clock::now(), deadline, wantWritable)) break;
        if (!flushAdapter(Clock::now(), deadline, wantWritable)) break;
        // On a port the device stops its line by not reading: the driver's buffers fill and
        // the far end's writes find no room.
        const bool portStopped = lineStopped && !slave.valid();
        const bool wantReadable = (!options.paced || rxIdle) && !portStopped;
        if (!wantReadable) {
            const auto due = rx.dueAfter(1);
            deadline = deadline ? std::min(*deadline, due) : due;
        }

        pollfd fds[2] = {
            {wake.get(), POLLIN, 0},
            {master.get(),
             static_cast<short>((wantReadable ? POLLIN : 0) | (wantWritable ? POLLOUT : 0)), 0},
        };
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline) {
            const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &ts;
        }
        if (::ppoll(fds, 2, timeout, nullptr) < 0) {
            if (errno == EINTR) continue;
            fail("poll failed");
            break;
        }
        if (fds[0].revents != 0) break;  // stop()
        if (fds[1].revents & (POLLERR | POLLNVAL | POLLHUP)) {
            // We hold the far end open ourselves, so this never happens in a sound pair; a
            // port whose adapter was pulled ends here.
            fail(slave.valid() ? "the pseudo-terminal failed" : "the port failed");
            break;
        }
        if (!portStopped && !readInput(Clock::now(), (fds[1].revents & POLLIN) != 0)) break;
    }
    if (!saved) save();
}

// An entry queued on an empty queue counts from now; on a paced line, from the moment the last
// byte taken in had crossed the line (a real device answers then, however late we woke).
void Device::Impl::markHead() {
    if (!out.empty()) return;
    headSince = Clock::now();
    if (options.paced && rx.count > 0) headSince = std::min(headSince, rx.freeAt());
}

void Device::Impl::queue(std::string bytes, Clock::duration delay) {
    markHead();
    Output entry;
    entry.bytes = std::move(bytes);
    entry.delay = delay;
    out.push_back(std::move(entry));
}

void Device::Impl::queueHangUp(Clock::duration delay) {
    markHead();
    Output entry;
    entry.hangUp = true;
    entry.delay = delay;
    out.push_back(std::move(entry));
}

// Writes what is due. Returns false once the line has been hung up (or has failed).
bool Device::Impl::flushOutput(Clock::time_point now, std::optional<Clock::time_point>& deadline,
                               bool& wantWritable) {
    while (!out.empty()) {
        Output& entry = out.front();
        if (!entry.timed) {
            entry.timed = true;
            entry.readyAt = headSince + entry.delay;
        }
        if (now < entry.readyAt) {
            deadline = entry.readyAt;
            return true;
        }
        if (entry.hangUp) {
            hangUp();
            return false;
        }
        if (options.latency > 0ms) {
            passToAdapter(entry);
            out.pop_front();
            continue;
        }
        std::size_t chunk = entry.bytes.size() - entry.written;
        if (options.paced) {
            chunk = std::min(chunk, kPacedGroup);
            const auto startAt = std::max(tx.freeAt(), entry.readyAt);
            if (startAt > tx.freeAt()) tx.restartAt(startAt);  // the line was idle
            const auto due = tx.dueAfter(chunk);
            if (now < due) {
                deadline = due;
                return true;
            }
        }
        const auto n = writeToMaster(entry.bytes.data() + entry.written, chunk, wantWritable);
        if (!n) return false;
        if (*n == 0) return true;
        entry.written += *n;
        if (options.paced) tx.count += static_cast<std::uint64_t>(*n);
        if (entry.written == entry.bytes.size()) {
            if (entry.endsAnswer) {
                const auto wrote = Clock::now();
                std::lock_guard lock(mutex);
                answerTimes.push_back(wrote);
            }
            headSince = now;
            out.pop_front();
        }
    }
    return true;
}

void Device::Impl::hangUp() {
    out.clear();
    restorePort();
    master.reset();
    slave.reset();
    {
        std::lock_guard lock(mutex);
        summary.hungUp = true;
        endRun();
    }
    save();
    changed.notify_all();
}

// The device stops reading: the flow on the line towards it is stopped (our own hold on the
// pseudo-terminal's terminal side is stopped as a whole), so the tool's writes find no room, as
// behind a device that reads nothing and buffers that have filled. Its own answers still go out.
// Called with the lock held.
void Device::Impl::stopLine() {
    if (slave.valid() && ::tcflow(slave.get(), TCOOFF) != 0) {
        if (summary.error.empty()) summary.error = "cannot stop the line";
        return;
    }
    lineStopped = true;
    resumeAt = Clock::now() + options.pause;
}

// Lets the line take bytes again once the pause is over. Returns false when that fails.
bool Device::Impl::resumeLine(Clock::time_point now, std::optional<Clock::time_point>& deadline) {
    if (!lineStopped) return true;
    if (now < resumeAt) {
        deadline = deadline ? std::min(*deadline, resumeAt) : resumeAt;
        return true;
    }
    lineStopped = false;
    if (slave.valid() && ::tcflow(slave.get(), TCOON) != 0) {
        fail("cannot restart the line");
        return false;
    }
    return true;
}

void Device::Impl::chatter(Clock::time_point now, std::optional<Clock::time_point>& deadline) {
    if (!chattering) return;
    if (now >= nextChatter) {
        queue("\r\n");
        nextChatter = now + std::max<Clock::duration>(options.pause, 1ms);
    }
    deadline = deadline ? std::min(*deadline, nextChatter) : nextChatter;
}

// Takes in what the line allows. Returns false when the line failed.
bool Device::Impl::readInput(Clock::time_point now, bool readable) {
    std::size_t allowed = kReadChunk;
    if (options.paced) {
        if (rxIdle) {
            if (!readable) return true;
            // The first byte starts crossing the line now; it can be taken one byte time later.
            rxIdle = false;
            rx.restartAt(now);
            return true;
        }
        const std::uint64_t available = rx.availableBy(now);
        if (available == 0) return true;
        allowed = static_cast<std::size_t>(std::min<std::uint64_t>(available, kReadChunk));
    } else if (!readable) {
        return true;
    }

    char buffer[kReadChunk];
    const ssize_t n = ::read(master.get(), buffer, allowed);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            rxIdle = true;
            return true;
        }
        fail("reading from the pseudo-terminal failed");
        return false;
    }
    const auto got = static_cast<std::size_t>(n);
    if (options.paced) {
        rx.count += got;
        if (got < allowed) rxIdle = true;  // the sender has nothing more queued
    }
    if (got > 0) feed(buffer, got);
    return true;
}

void Device::Impl::feed(const char* data, std::size_t size) {
    {
        std::lock_guard lock(mutex);
        bytesTaken += size;
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (logging) log += c;
            switch (phase) {
                case Phase::Listening:
                    window += c;
                    if (window.size() > kVers.size()) window.erase(0, 1);
                    if (window == kVers) {
                        window.clear();
                        onVers();
                    }
                    break;
                case Phase::Identified:
                    pending += c;
                    if (pending == kVers) {
                        pending.clear();
                        onVers();
                    } else if (!kVers.starts_with(pending)) {
                        // The upload has begun. At most three bytes are held back and no image
                        // byte has come before them, so none of them can complete a page.
                        phase = Phase::Uploading;
                        const std::string held = std::exchange(pending, {});
                        for (char h : held)
                            imageByte(static_cast<std::uint8_t>(h));
                    }
                    break;
                case Phase::Uploading:
                    imageByte(static_cast<std::uint8_t>(c));
                    break;
                case Phase::AwaitPusk:
                    pending += c;
                    if (pending == kPusk) {
                        pending.clear();
                        phase = Phase::Done;
                        summary.puskReceived = true;
                        if (options.fault == Fault::PuskReply) queue(std::string(kPuskReply));
                        endRun();
                    } else if (!kPusk.starts_with(pending)) {
                        // Not "PUSK": the tool goes on sending, so these are image bytes (a
                        // page has just been completed, so they cannot complete another).
                        phase = Phase::Uploading;
                        const std::string held = std::exchange(pending, {});
                        for (char h : held)
                            imageByte(static_cast<std::uint8_t>(h));
                    }
                    break;
                case Phase::Done:
                    summary.bytesAfterPusk = true;
                    break;
            }
        }
    }
    // The saved file is complete before anyone waiting for the end of the run wakes.
    if (saveDue) save();
    changed.notify_all();  // bytes were taken, whatever else they did
}

void Device::Impl::onVers() {
    ++summary.versRequests;
    logging = true;
    if (options.fault == Fault::NoReply) return;
    const std::string reply = identificationReply(options);
    Clock::duration delay = answerTime();
    if (options.echo) {
        queue(std::string(kVers), delay);
        out.back().answer = true;
        delay = *options.echo;
    }
    if (options.fault == Fault::GarbageReply) {
        queue(std::string(kGarbageReply), delay);
    } else if (options.fault == Fault::SplitReply) {
        const std::size_t first = std::clamp<std::size_t>(options.splitAt, 1, reply.size());
        queue(reply.substr(0, first), delay);
        out.back().answer = true;
        queue(reply.substr(first), options.pause);
    } else {
        queue(reply, delay);
    }
    out.back().answer = true;
    if (options.strayLineEnd > 0ms) queue("\r\n", options.strayLineEnd);
    if (options.fault == Fault::Chatter && !chattering) {
        chattering = true;
        nextChatter = Clock::now() + options.pause;
    }
    phase = versMayRepeat ? Phase::Identified : Phase::Uploading;
    pending.clear();
    if (options.fault == Fault::HangUp && options.faultPage == 0) queueHangUp(options.pause);
    if (options.fault == Fault::StopReading && options.faultPage == 0 && !lineStopped) stopLine();
}

void Device::Impl::imageByte(std::uint8_t byte) {
    chattering = false;
    image.push_back(byte);
    crc = crc16ModbusStep(crc, byte);
    ++summary.bytesReceived;
    if (image.size() % kPageSize == 0) onPageComplete(static_cast<int>(image.size() / kPageSize));
}

void Device::Impl::onPageComplete(int page) {
    const Fault fault = options.fault;
    const bool atFault = page == options.faultPage;
    if (fault == Fault::SilentFrom && page >= options.faultPage) return;
    if (atFault && fault == Fault::HangUp) {
        queueHangUp({});
        return;
    }
    if (atFault && fault == Fault::Noise) {
        queue(noise(options.noiseBytes));
        return;
    }
    const bool final = page == options.pages || (atFault && fault == Fault::EarlyFinal);
    const std::uint16_t value =
        (atFault && fault == Fault::WrongCrc) ? static_cast<std::uint16_t>(crc ^ 0xFFFF) : crc;
    std::string answer{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    if (final) answer += kFinalSuffix;
    if (atFault && fault == Fault::ExtraByte) answer += '\r';
    if (atFault && fault == Fault::SplitAnswer) {
        queue(answer.substr(0, 1), answerTime());
        out.back().answer = true;
        queue(answer.substr(1), options.pause);
    } else {
        queue(std::move(answer),
              answerTime() +
                  ((atFault && fault == Fault::LateAnswer) ? options.pause : Clock::duration{}));
    }
    out.back().endsAnswer = true;
    out.back().answer = true;
    ++summary.pagesAnswered;
    if (atFault && fault == Fault::StopReading) stopLine();
    if (final) {
        summary.finalAnswerSent = true;
        phase = Phase::AwaitPusk;
        pending.clear();
    }
}

void Device::Impl::endRun() {
    ended = true;
    saveDue = true;
}

void Device::Impl::save() {
    saveDue = false;
    saved = true;
    if (options.saveTo.empty()) return;
    std::vector<std::uint8_t> copy;
    {
        std::lock_guard lock(mutex);
        copy = image;
    }
    std::ofstream file(options.saveTo, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(copy.data()),
               static_cast<std::streamsize>(copy.size()));
    file.close();
    if (!file) {
        std::lock_guard lock(mutex);
        summary.error = "cannot save to " + options.saveTo;
    }
}

void Device::Impl::fail(const std::string& what) {
    {
        std::lock_guard lock(mutex);
        if (summary.error.empty()) summary.error = what;
        ended = true;
    }
    changed.notify_all();
}

Device::Device(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Device::~Device() = default;

const std::string& Device::portPath() const {
    return impl_->path;
}

void Device::start() {
    impl_->start();
}

void Device::stop() {
    impl_->stop();
}

bool Device::waitDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [this] { return impl_->ended; });
}

bool Device::waitReceived(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout,
                                   [&] { return impl_->summary.bytesReceived >= count; });
}

bool Device::waitTaken(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->bytesTaken >= count; });
}

Summary Device::summary() const {
    std::lock_guard lock(impl_->mutex);
    Summary s = impl_->summary;
    s.imageMatches = impl_->image == impl_->expected;
    return s;
}

std::string Device::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<std::chrono::steady_clock::time_point> Device::answersWritten() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->answerTimes;
}

}  // namespace qv::sim
