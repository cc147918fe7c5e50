// Windows: the simulated device runs only on Linux pseudo-terminals, so no port here is one.
#include "serial/serial.h"

namespace qv {

bool isSimulatedPort(const std::string&) {
    return false;
}

PortKind portKindOf(const std::string&, const std::string&) {
    return PortKind::Unknown;
}

}  // namespace qv
