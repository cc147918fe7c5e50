// The flasher on Windows: COM port names, and advice that fits a Windows system.
#include <windows.h>

#include <string>

#include "cli/texts.h"
#include "i18n/i18n.h"

namespace qv::flash {
namespace {

using i18n::N_;
using i18n::tr;

// Without the C++ escapes this is the four characters \\.\, so "\\.\COM12" loses four and leaves
// COM12.
constexpr std::string_view kDevicePrefix = "\\\\.\\";

// The views cover whole string literals, so data() of one is NUL-terminated, which the callers
// handing it to tr rely on.
constexpr SystemTexts kTexts{
    "COM3",
    "COM4",
    N_("such as COM3"),
    N_("Give the port's name, COM1 to COM255, such as COM3 (\\\\.\\COM12 is COM12); "
       "--list shows the ports that are present and free."),
    "",
};

}  // namespace

std::string portFromArgument(const std::string& argument) {
    // Just one leading prefix is cut, and the prefix alone gives an empty name; nothing is checked
    // here, that is left to validPortName.
    if (argument.starts_with(kDevicePrefix)) return argument.substr(kDevicePrefix.size());
    return argument;
}

bool validPortName(const std::string& name) {
    return comPortNumber(name) > 0;
}

const SystemTexts& systemTexts() {
    return kTexts;
}

std::string permissionHint(const std::string&) {
    return tr(
        "Ask the computer's administrator for the right to use the port, or run the "
        "flasher as a user who has it.");
}

std::string busyHint(const std::string&) {
    return tr(
        "Close the program that holds it (a terminal program, another flasher, the window "
        "quorvalinda-bootloader.exe), then try again.");
}

}  // namespace qv::flash
