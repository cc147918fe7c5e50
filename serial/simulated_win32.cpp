// Windows: the simulated device runs only on Linux pseudo-terminals, so no port here is one.
#include "serial/serial.h"

namespace qv {

bool isSimulatedPort(const std::string&) {
    return false;
}

}  // namespace qv
