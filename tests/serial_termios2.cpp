// Reads a terminal's line settings through the kernel's termios2, for the serial tests. Kept in
// a file of its own: the kernel's terminal headers clash with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <string>

namespace qv_test {

// The settings as one line of text, for example
// "ospeed=38462 ispeed=38462 bother cs8 -parenb ... vmin=0 vtime=0".
std::string lineSummary(int fd) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return "TCGETS2 failed";
    std::string s =
        "ospeed=" + std::to_string(t.c_ospeed) + " ispeed=" + std::to_string(t.c_ispeed);
    const auto flag = [&s](const char* name, bool on) {
        s += on ? " " : " -";
        s += name;
    };
    flag("bother", (t.c_cflag & CBAUD) == BOTHER);
    flag("cs8", (t.c_cflag & CSIZE) == CS8);
    flag("parenb", (t.c_cflag & PARENB) != 0);
    flag("cstopb", (t.c_cflag & CSTOPB) != 0);
    flag("crtscts", (t.c_cflag & CRTSCTS) != 0);
    flag("cread", (t.c_cflag & CREAD) != 0);
    flag("clocal", (t.c_cflag & CLOCAL) != 0);
    flag("ixon", (t.c_iflag & IXON) != 0);
    flag("ixoff", (t.c_iflag & IXOFF) != 0);
    flag("ixany", (t.c_iflag & IXANY) != 0);
    flag("icrnl", (t.c_iflag & ICRNL) != 0);
    flag("inlcr", (t.c_iflag & INLCR) != 0);
    flag("igncr", (t.c_iflag & IGNCR) != 0);
    flag("istrip", (t.c_iflag & ISTRIP) != 0);
    flag("parmrk", (t.c_iflag & PARMRK) != 0);
    flag("opost", (t.c_oflag & OPOST) != 0);
    flag("icanon", (t.c_lflag & ICANON) != 0);
    flag("echo", (t.c_lflag & ECHO) != 0);
    flag("isig", (t.c_lflag & ISIG) != 0);
    flag("iexten", (t.c_lflag & IEXTEN) != 0);
    s += " vmin=" + std::to_string(t.c_cc[VMIN]) + " vtime=" + std::to_string(t.c_cc[VTIME]);
    return s;
}

// Every field of the settings, in hex: for telling whether anything at all has changed.
std::string wholeLine(int fd) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return "TCGETS2 failed";
    char buffer[160];
    std::snprintf(buffer, sizeof buffer,
                  "iflag=%x oflag=%x cflag=%x lflag=%x line=%x ispeed=%u ospeed=%u cc=", t.c_iflag,
                  t.c_oflag, t.c_cflag, t.c_lflag, t.c_line, t.c_ispeed, t.c_ospeed);
    std::string s = buffer;
    for (const cc_t c : t.c_cc) {
        std::snprintf(buffer, sizeof buffer, "%02x", c);
        s += buffer;
    }
    return s;
}

}  // namespace qv_test
