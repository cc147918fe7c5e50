// quorvalinda-bootloader: the window that writes a device's firmware through its boot loader.
#include <cstdlib>
#include <utility>

#include "app/program.h"
#include "serial/serial.h"

int main(int argc, char** argv) {
    qv::SerialOptions serial;
    serial.extraPorts = qv::extraPortsFrom(std::getenv(qv::kExtraPortsVariable));
    return qv::runProgram(argc, argv, std::move(serial));
}
