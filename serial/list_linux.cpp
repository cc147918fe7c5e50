// Listing the serial ports on Linux without opening any of them. Opening a port raises DTR and
// RTS, which resets boards that reset on DTR (a 3D printer, a board in the middle of a job) on
// ports the user never chose. A port is offered when it is present (a terminal in sysfs that
// sits on a device, less the placeholders; then the extra ports the options name), usable (a
// serial line that this user may read and write, neither this program's own terminal nor a
// console) and free as far as the system shows without opening it (holders_linux.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/unique_fd.h"
#include "serial/list_linux.h"
#include "serial/node_linux.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv::serial_detail {

UniqueFd openReadOnly(const std::string& path) {
    return UniqueFd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool isPresent(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
               std::filesystem::file_type::not_found &&
           !error;
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& root, const std::string& name) {
    if (!root.empty() && root.back() == '/') return root + name;
    return root + "/" + name;
}

}  // namespace qv::serial_detail

namespace qv {
namespace {

namespace fs = std::filesystem;
using serial_detail::baseName;
using serial_detail::DeviceKind;
using serial_detail::isPresent;
using serial_detail::joinPath;
using serial_detail::ListedPort;

// A terminal made by the kernel for itself (consoles, pseudo-terminals) lives under
// devices/virtual; only those on a real device are serial ports.
bool isVirtual(const fs::path& entry) {
    std::error_code error;
    const std::string real = fs::canonical(entry, error).generic_string();
    return !error && real.find("/devices/virtual/") != std::string::npos;
}

// The 8250 driver registers a terminal for every legacy port whether or not a UART is there;
// the empty ones report type 0.
bool isPlaceholder(const fs::path& entry) {
    std::ifstream file(entry / "type");
    std::string type;
    return file && (file >> type) && type == "0";
}

// Names of the terminals under <sysfsRoot>/class/tty that sit on a device.
std::vector<std::string> candidateNames(const std::string& sysfsRoot) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(fs::path(sysfsRoot) / "class" / "tty", error);
    for (const fs::directory_iterator end{}; !error && it != end; it.increment(error)) {
        const fs::path entry = it->path();
        if (!isPresent(entry / "device") || isVirtual(entry) || isPlaceholder(entry)) continue;
        names.push_back(entry.filename().string());
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return serial_detail::naturalLess(a, b);
    });
    return names;
}

// What a node must pass to be offered besides being present: a serial line (a terminal
// driver's) that is neither this program's own terminal nor a console, reached without a link
// that another user planted in a shared folder, which this user may read and write.
struct Usable {
    serial_detail::LineJudge judge;
    std::optional<PortUser> user;

    explicit Usable(const SerialOptions& options)
        : judge(serial_detail::LineJudge::of(options)), user(options.user) {}

    bool allows(const std::string& path, const struct stat& st,
                const std::vector<std::string>& names) const {
        if (judge.kindOf(st) != DeviceKind::SerialLine) return false;
        const auto& consoles = judge.consoles.names;
        for (const std::string& name : names)
            if (std::find(consoles.begin(), consoles.end(), name) != consoles.end()) return false;
        if (user)
            return serial_detail::userMayReadWrite(st.st_mode & 07777, st.st_uid, st.st_gid, *user);
        return ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
    }
};

// The port at `path` when it is a character device that is a serial line and this user may
// use. Only the node is looked at; the device is not opened.
std::optional<ListedPort> portAt(const std::string& path, const Usable& usable) {
    const serial_detail::FoundNode found = usable.judge.find(path);
    const struct stat& st = found.node;
    if (found.error != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    ListedPort port{path,
                    serial_detail::identityOf(st),
                    static_cast<std::uint32_t>(st.st_mode & 07777),
                    static_cast<std::uint32_t>(st.st_uid),
                    static_cast<std::uint32_t>(st.st_gid),
                    {baseName(path)}};
    std::error_code error;
    const std::string real = baseName(fs::canonical(path, error).string());
    if (!error && real != port.lockNames.front()) port.lockNames.push_back(real);
    if (!usable.allows(path, st, port.lockNames)) return std::nullopt;
    return port;
}

}  // namespace

std::vector<std::string> listSerialPorts(const SerialOptions& options) {
    const Usable usable(options);
    std::vector<ListedPort> ports;
    for (const std::string& name : candidateNames(options.sysfsRoot))
        if (auto port = portAt(joinPath(options.devRoot, name), usable)) ports.push_back(*port);
    // An extra port may be any device node: like every port, only a terminal of a serial or
    // pseudo-terminal driver is offered (/dev/null, say, is not).
    for (const std::string& path : options.extraPorts) {
        if (posixPortNumber(path) == 0) continue;
        auto port = portAt(path, usable);
        // One device is one port, whatever names lead to it.
        const bool known = port && std::any_of(ports.begin(), ports.end(),
                                               [&](const auto& p) { return p.node == port->node; });
        if (port && !known) ports.push_back(*port);
    }
    if (ports.empty()) return {};

    serial_detail::markHeld(ports, options);
    std::vector<std::string> free;
    for (ListedPort& port : ports)
        if (!port.held) free.push_back(std::move(port.path));
    return free;
}

}  // namespace qv
