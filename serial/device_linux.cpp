// Which devices are serial lines on Linux, told by their device numbers: the terminals meant
// for people (this program's own terminal, the consoles) and the terminal devices that carry
// no line at all. The numbers are the kernel's fixed ones (its list of devices).
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv {

std::uint64_t deviceOf(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_rdev) + 1;  // a device numbered 0:0 is still one
}

}  // namespace qv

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

DeviceKind judgeCharacterDevice(DeviceNumber device, const std::vector<DeviceNumber>& own,
                                const std::vector<DeviceNumber>& consoles) {
    if (device.major == kSystemTerminalMajor) {
        if (device.minor == kControllingTerminal) return DeviceKind::OwnTerminal;
        if (device.minor == kSystemConsole) return DeviceKind::Console;
        return DeviceKind::NotSerial;  // the pseudo-terminal multiplexer, the kernel log's tty
    }
    if (device.major == kVirtualConsoleMajor && device.minor <= kLastVirtualConsole)
        return DeviceKind::Console;
    for (const DeviceNumber& terminal : own)
        if (terminal == device) return DeviceKind::OwnTerminal;
    for (const DeviceNumber& console : consoles)
        if (console == device) return DeviceKind::Console;
    return DeviceKind::SerialLine;
}

Consoles activeConsoles(const std::string& sysfsRoot) {
    Consoles consoles;
    const std::string classRoot = sysfsRoot + "/class/tty/";
    std::ifstream active(classRoot + "console/active");
    std::string name;
    while (active >> name) {
        // A name with a slash would lead out of the class folder; the kernel never writes one.
        if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
        std::ifstream numberFile(classRoot + name + "/dev");
        DeviceNumber number;
        char colon = 0;
        if (numberFile >> number.major >> colon >> number.minor && colon == ':')
            consoles.devices.push_back(number);
        consoles.names.push_back(std::move(name));
    }
    return consoles;
}

bool userMayReadWrite(std::uint32_t mode, std::uint32_t owner, std::uint32_t group,
                      const PortUser& user) {
    constexpr std::uint32_t kReadWrite = 06;
    if (user.id == 0) return true;
    // The first class that fits decides, as in the kernel: an owner denied is denied even when
    // the group or others may.
    if (user.id == owner) return ((mode >> 6) & kReadWrite) == kReadWrite;
    const bool member = user.group == group || std::find(user.groups.begin(), user.groups.end(),
                                                         group) != user.groups.end();
    if (member) return ((mode >> 3) & kReadWrite) == kReadWrite;
    return (mode & kReadWrite) == kReadWrite;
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
