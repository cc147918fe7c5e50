// quorvalinda-bootloader: the window that writes a device's firmware through its boot loader.
#include <cstdlib>
#include <string>
#include <utility>

#include "app/program.h"
#include "serial/serial.h"

namespace {

// An unset variable reads as empty: getenv then returns null, from which a std::string must not be
// built.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    const qv::DisplayEnvironment display{variable("QT_QPA_PLATFORM"), variable("DISPLAY"),
                                         variable("WAYLAND_DISPLAY")};
    qv::SerialOptions serial;
    // Passed as the raw pointer, not through variable(), so an unset variable arrives as null,
    // distinct from an empty one.
    serial.extraPorts = qv::extraPortsFrom(std::getenv(qv::kExtraPortsVariable));
    return qv::runProgram(argc, argv, display, std::move(serial));
}
