// Kept alone: the kernel's termbits clash with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "sim/line_rate.h"

namespace qv::sim {

// Reads the current settings first and changes just the baud bits and speeds, output and input
// alike (IBSHIFT), so the rest survives. The closing TCGETS2 yields the rate the driver kept.
unsigned setLineRate(int fd, unsigned rate) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return 0;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return 0;
    if (::ioctl(fd, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

}  // namespace qv::sim
