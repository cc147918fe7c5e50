// Which devices are serial lines on Linux, told by their device numbers: the terminals meant
// for people (this program's own terminal, the consoles) and the terminal devices that carry
// no line at all. The numbers are the kernel's fixed ones (its list of devices).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "serial/serial_internal.h"

namespace qv::serial_detail {
namespace {

constexpr std::uint32_t kVirtualConsoleMajor = 4;  // tty0 to tty63 (64 and up are ttyS)
constexpr std::uint32_t kLastVirtualConsole = 63;
constexpr std::uint32_t kSystemTerminalMajor = 5;  // tty, console, ptmx, ttyprintk
constexpr std::uint32_t kControllingTerminal = 0;  // /dev/tty
constexpr std::uint32_t kSystemConsole = 1;        // /dev/console

// The controlling terminal, from field 7 (tty_nr) of <procRoot>/self/stat.
std::optional<DeviceNumber> controllingTerminal(const std::string& procRoot) {
    std::ifstream file(procRoot + "/self/stat");
    std::string stat;
    if (!std::getline(file, stat)) return std::nullopt;
    // Field 2, the command name, is in parentheses and may itself hold spaces and parentheses.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string state;
    long long parent = 0;
    long long group = 0;
    long long session = 0;
    long long terminal = 0;
    if (!(fields >> state >> parent >> group >> session >> terminal) || terminal <= 0)
        return std::nullopt;
    const auto number = static_cast<unsigned long long>(terminal);
    return DeviceNumber{static_cast<std::uint32_t>((number >> 8) & 0xfff),
                        static_cast<std::uint32_t>((number & 0xff) | ((number >> 12) & 0xfff00))};
}

}  // namespace

DeviceKind judgeCharacterDevice(DeviceNumber device, const std::vector<DeviceNumber>& own) {
    if (device.major == kSystemTerminalMajor) {
        if (device.minor == kControllingTerminal) return DeviceKind::OwnTerminal;
        if (device.minor == kSystemConsole) return DeviceKind::Console;
        return DeviceKind::NotSerial;  // the pseudo-terminal multiplexer, the kernel log's tty
    }
    if (device.major == kVirtualConsoleMajor && device.minor <= kLastVirtualConsole)
        return DeviceKind::Console;
    for (const DeviceNumber& terminal : own)
        if (terminal == device) return DeviceKind::OwnTerminal;
    return DeviceKind::SerialLine;
}

std::vector<DeviceNumber> ownTerminals(const std::string& procRoot) {
    std::vector<DeviceNumber> own;
    for (int stream = 0; stream < 3; ++stream) {
        struct stat st {};
        if (::fstat(stream, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(stream) == 1)
            own.push_back({::major(st.st_rdev), ::minor(st.st_rdev)});
    }
    if (const auto terminal = controllingTerminal(procRoot)) own.push_back(*terminal);
    return own;
}

}  // namespace qv::serial_detail
