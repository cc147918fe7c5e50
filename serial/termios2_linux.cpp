// Line settings through the kernel's termios2. This file includes the kernel's terminal headers
// only: <termios.h> declares a struct termios of its own that clashes with them.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "serial/serial_internal.h"

namespace qv::serial_detail {
namespace {

// A driver that cannot make the exact rate reports the one it made; a UART copes with a rate
// that is off by less than this (in thousandths).
constexpr unsigned kRateTolerancePerMille = 20;

bool rateClose(unsigned got, unsigned wanted) {
    const unsigned diff = got > wanted ? got - wanted : wanted - got;
    return static_cast<unsigned long long>(diff) * 1000 <=
           static_cast<unsigned long long>(wanted) * kRateTolerancePerMille;
}

std::string describeReadBack(const termios2& t, unsigned rate) {
    if (!rateClose(t.c_ospeed, rate))
        return "the driver set " + std::to_string(t.c_ospeed) + " bit/s instead of " +
               std::to_string(rate);
    if (t.c_ispeed != 0 && !rateClose(t.c_ispeed, rate))
        return "the driver set an input rate of " + std::to_string(t.c_ispeed) +
               " bit/s instead of " + std::to_string(rate);
    if ((t.c_cflag & CSIZE) != CS8 || (t.c_cflag & (PARENB | CSTOPB)) != 0)
        return "the driver did not take 8 data bits, no parity, 1 stop bit";
    if ((t.c_cflag & CRTSCTS) != 0 || (t.c_iflag & (IXON | IXOFF | IXANY)) != 0)
        return "the driver kept flow control on";
    if ((t.c_cflag & CREAD) == 0) return "the driver did not enable the receiver";
    constexpr tcflag_t kInputChanges = ICRNL | INLCR | IGNCR | ISTRIP | IUCLC | PARMRK | INPCK;
    if ((t.c_iflag & kInputChanges) != 0 || (t.c_oflag & OPOST) != 0 ||
        (t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) != 0)
        return "the driver kept a translation of the bytes on";
    return {};
}

}  // namespace

int applyRawLine(int fd, unsigned rate, std::string& why, unsigned* made) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return errno;

    // The rate field and the input-rate field must both be cleared before BOTHER goes in:
    // bits left in either give the driver a different rate than the one asked for.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB |
                                        CRTSCTS);
    t.c_cflag |= static_cast<tcflag_t>(BOTHER | (BOTHER << IBSHIFT) | CS8 | CLOCAL | CREAD);
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    // No input, output or local processing at all: every byte passes as it is, in both ways.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // A read returns what is waiting and never waits for more.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &t) != 0) return errno;

    termios2 back{};
    if (::ioctl(fd, TCGETS2, &back) != 0) return errno;
    if (made != nullptr) *made = back.c_ospeed;
    why = describeReadBack(back, rate);
    return why.empty() ? 0 : EINVAL;
}

static_assert(sizeof(termios2) <= sizeof(SavedLine::bytes));
static_assert(alignof(termios2) <= alignof(SavedLine));

int saveLine(int fd, SavedLine& saved) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return errno;
    std::memcpy(saved.bytes.data(), &t, sizeof t);
    return 0;
}

int restoreLine(int fd, const SavedLine& saved) {
    termios2 t{};
    std::memcpy(&t, saved.bytes.data(), sizeof t);
    return ::ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

bool requestLowLatency(int fd, bool& on) {
    on = false;
    serial_struct s{};
    if (::ioctl(fd, TIOCGSERIAL, &s) != 0) return false;
    on = (s.flags & ASYNC_LOW_LATENCY) != 0;
    if (on) return false;
    s.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &s) != 0) return false;
    // Taken is not done: cdc-acm takes the request and reads back 0.
    serial_struct back{};
    on = ::ioctl(fd, TIOCGSERIAL, &back) == 0 && (back.flags & ASYNC_LOW_LATENCY) != 0;
    return true;
}

void dropLowLatency(int fd) {
    serial_struct s{};
    if (::ioctl(fd, TIOCGSERIAL, &s) != 0 || (s.flags & ASYNC_LOW_LATENCY) == 0) return;
    s.flags &= ~ASYNC_LOW_LATENCY;
    (void)::ioctl(fd, TIOCSSERIAL, &s);
}

}  // namespace qv::serial_detail
