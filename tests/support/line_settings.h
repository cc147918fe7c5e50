// What a program leaves behind on a serial line: the line settings of a pseudo-terminal and
// whether it is held exclusive (TIOCEXCL), read on its slave side by the test. Lets a test show
// that a program put the line back and released it however it ended.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

namespace qv::test {

struct LineSettings {
    termios line{};
    bool exclusive = false;

    // Opened without becoming the test's terminal and without waiting; closed at once. Root
    // opens an exclusive line anyway, which is what lets the test look at one.
    static LineSettings of(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        LineSettings s;
        const bool read = ::tcgetattr(fd, &s.line) == 0;
        int exclusive = 0;
        const bool asked = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0;
        ::close(fd);
        if (!read || !asked) throw std::runtime_error("cannot read the settings of " + path);
        s.exclusive = exclusive != 0;
        return s;
    }

    bool operator==(const LineSettings& o) const {
        return line.c_iflag == o.line.c_iflag && line.c_oflag == o.line.c_oflag &&
               line.c_cflag == o.line.c_cflag && line.c_lflag == o.line.c_lflag &&
               std::memcmp(line.c_cc, o.line.c_cc, sizeof line.c_cc) == 0 &&
               cfgetispeed(&line) == cfgetispeed(&o.line) &&
               cfgetospeed(&line) == cfgetospeed(&o.line) && exclusive == o.exclusive;
    }
};

inline void PrintTo(const LineSettings& s, std::ostream* os) {
    *os << std::hex << "iflag " << s.line.c_iflag << " oflag " << s.line.c_oflag << " cflag "
        << s.line.c_cflag << " lflag " << s.line.c_lflag << std::dec << " VMIN "
        << int(s.line.c_cc[VMIN]) << " VTIME " << int(s.line.c_cc[VTIME])
        << (s.exclusive ? " exclusive" : " shared");
}

}  // namespace qv::test
