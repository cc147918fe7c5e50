// The simulated device's own way to ask a port for a rate that termios cannot name.
#pragma once

namespace qv::sim {

// Asks the port for `rate` bit/s (struct termios2, BOTHER) and returns the rate it reads back,
// or 0 when the driver refused; the port keeps its setting then.
unsigned setLineRate(int fd, unsigned rate);

}  // namespace qv::sim
