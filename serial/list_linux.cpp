// Listing the serial ports on Linux without opening any of them. Opening a port raises DTR and
// RTS, which resets boards that reset on DTR (a 3D printer, a board in the middle of a job) on
// ports the user never chose. A port is offered when it is present (a terminal in sysfs that
// sits on a device, less the placeholders; then the extra ports the options name) and
// free as far as the system shows without opening it: no lock on it in /proc/locks, no
// descriptor for it in a process whose descriptors may be read (a pseudo-terminal's far end
// aside), no UUCP lock file of a live process. A port held where this program cannot see (by
// another user's program) is offered, and its exclusive open then reports it busy.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using serial_detail::DeviceKind;
using serial_detail::DeviceNumber;

constexpr std::uint32_t kPtySlaveMajor = 136;
constexpr DeviceNumber kPtyMultiplexer{5, 2};

bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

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

std::string joinPath(const std::string& root, const std::string& name) {
    if (!root.empty() && root.back() == '/') return root + name;
    return root + "/" + name;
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

DeviceNumber numberOf(dev_t device) {
    return {::major(device), ::minor(device)};
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A port found for the listing, with what tells it apart from every other file.
struct Port {
    std::string path;
    DeviceNumber device;                 // the device itself (st_rdev)
    DeviceNumber nodeFileSystem;         // where its node lives (st_dev), as locks name it
    unsigned long long nodeInode = 0;    // its node, as locks name it
    std::vector<std::string> lockNames;  // the names a UUCP lock file may give it
    bool held = false;
};

// The port at `path` when it is a character device that may be a serial line. Only the node
// is looked at; the device is not opened.
std::optional<Port> portAt(const std::string& path, const std::vector<DeviceNumber>& own) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    Port port{path,
              numberOf(st.st_rdev),
              numberOf(st.st_dev),
              static_cast<unsigned long long>(st.st_ino),
              {baseName(path)}};
    if (serial_detail::judgeCharacterDevice(port.device, own) != DeviceKind::SerialLine)
        return std::nullopt;
    std::error_code error;
    const std::string real = baseName(fs::canonical(path, error).string());
    if (!error && real != port.lockNames.front()) port.lockNames.push_back(real);
    return port;
}

// The device numbers that the kernel's terminal drivers serve, from <procRoot>/tty/drivers
// ("name node major minors type" a line, minors as "N" or "N-M").
class TerminalDrivers {
  public:
    explicit TerminalDrivers(const std::string& procRoot) {
        std::ifstream file(procRoot + "/tty/drivers");
        known_ = static_cast<bool>(file);
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string name;
            std::string node;
            std::string minors;
            Range range;
            if (!(fields >> name >> node >> range.major >> minors >> range.type)) continue;
            const int parsed = std::sscanf(minors.c_str(), "%u-%u", &range.first, &range.last);
            if (parsed < 1) continue;
            if (parsed == 1) range.last = range.first;
            ranges_.push_back(std::move(range));
        }
    }

    // True when the device belongs to a serial or pseudo-terminal slave driver, or when the
    // table cannot be read (then the open has the last word).
    bool mayBeSerialLine(DeviceNumber device) const {
        if (!known_) return true;
        for (const Range& range : ranges_) {
            if (range.major == device.major && device.minor >= range.first &&
                device.minor <= range.last)
                return range.type == "serial" || range.type == "pty:slave";
        }
        return false;
    }

  private:
    struct Range {
        std::uint32_t major = 0;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::string type;
    };
    bool known_ = false;
    std::vector<Range> ranges_;
};

// Marks the ports whose node a lock in <procRoot>/locks is on: flock, POSIX and open-file
// locks, held or waited for. The lock names the file as "major:minor:inode" (hex:hex:decimal).
void markLocked(std::vector<Port>& ports, const std::string& procRoot) {
    std::ifstream file(procRoot + "/locks");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string field;
        while (fields >> field) {
            unsigned major = 0;
            unsigned minor = 0;
            unsigned long long inode = 0;
            char more = 0;
            if (std::sscanf(field.c_str(), "%x:%x:%llu%c", &major, &minor, &inode, &more) != 3)
                continue;
            for (Port& port : ports)
                if (port.nodeFileSystem == DeviceNumber{major, minor} && port.nodeInode == inode)
                    port.held = true;
            break;
        }
    }
}

bool isNumber(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pseudo-terminal whose master a descriptor holds, from its fdinfo ("tty-index:").
std::optional<std::uint32_t> masterIndex(const fs::path& fdinfo) {
    std::ifstream file(fdinfo);
    std::string key;
    while (file >> key) {
        if (key == "tty-index:") {
            std::uint32_t index = 0;
            if (file >> index) return index;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Marks the ports that a process has open, as far as <procRoot>/PID/fd shows it. A process
// that holds a pseudo-terminal's master is that terminal's far end (a device program such as
// the simulated device, a terminal window): its own hold on the terminal leaves it free.
void markOpen(std::vector<Port>& ports, const std::string& procRoot) {
    std::error_code error;
    fs::directory_iterator process(procRoot, error);
    for (const fs::directory_iterator end{}; !error && process != end; process.increment(error)) {
        if (!isNumber(process->path().filename().string())) continue;
        std::vector<std::size_t> opened;
        std::vector<std::uint32_t> masters;
        std::error_code fdError;
        fs::directory_iterator fd(process->path() / "fd", fdError);
        for (const fs::directory_iterator none{}; !fdError && fd != none; fd.increment(fdError)) {
            std::error_code linkError;
            const std::string target = fs::read_symlink(fd->path(), linkError).string();
            // Sockets, pipes and files are never a port; only nodes under /dev are looked at.
            if (linkError || !target.starts_with("/dev/")) continue;
            struct stat st {};
            if (::stat(fd->path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
            const DeviceNumber device = numberOf(st.st_rdev);
            if (device == kPtyMultiplexer) {
                const auto index = masterIndex(process->path() / "fdinfo" / fd->path().filename());
                if (index) masters.push_back(*index);
                continue;
            }
            for (std::size_t i = 0; i < ports.size(); ++i) {
                // Each pseudo-terminal file system (a container has its own) counts from 0.
                if (ports[i].device == device && (device.major != kPtySlaveMajor ||
                                                  ports[i].nodeFileSystem == numberOf(st.st_dev)))
                    opened.push_back(i);
            }
        }
        for (const std::size_t i : opened) {
            const bool farEnd =
                ports[i].device.major == kPtySlaveMajor &&
                std::find(masters.begin(), masters.end(), ports[i].device.minor) != masters.end();
            if (!farEnd) ports[i].held = true;
        }
    }
}

// True while the process lives (also another user's, which refuses the signal).
bool isAlive(long long pid) {
    if (pid <= 0 || pid > INT_MAX) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The process a UUCP lock file names: its number in text (ten characters, the common form), or
// in the old binary form the four bytes of an int. 0 when the file is missing or names none.
long long lockOwner(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char buffer[64];
    file.read(buffer, sizeof buffer);
    const std::string_view contents(buffer, static_cast<std::size_t>(file.gcount()));
    const bool text = std::all_of(contents.begin(), contents.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == '\n';
    });
    if (!text) {
        if (contents.size() != sizeof(int)) return 0;
        int pid = 0;
        std::copy(contents.begin(), contents.end(), reinterpret_cast<char*>(&pid));
        return pid;
    }
    long long pid = 0;
    for (const char c : contents) {
        if (c >= '0' && c <= '9') {
            pid = pid * 10 + (c - '0');
            if (pid > INT_MAX) return 0;
        } else if (pid > 0) {
            break;
        }
    }
    return pid;
}

// Marks the ports that a live process holds by a UUCP lock file (minicom, picocom, cu and
// the like write <lockRoot>/LCK..NAME with their process number).
void markLockFiles(std::vector<Port>& ports, const std::string& lockRoot) {
    for (Port& port : ports)
        for (const std::string& name : port.lockNames)
            if (isAlive(lockOwner(joinPath(lockRoot, "LCK.." + name)))) port.held = true;
}

}  // namespace

std::vector<std::string> listSerialPorts(const SerialOptions& options) {
    const std::vector<DeviceNumber> own = serial_detail::ownTerminals(options.procRoot);
    std::vector<Port> ports;
    for (const std::string& name : candidateNames(options.sysfsRoot))
        if (auto port = portAt(joinPath(options.devRoot, name), own)) ports.push_back(*port);
    // An extra port may be any device node: only a terminal of a serial or pseudo-terminal
    // driver is offered (/dev/null, say, is not).
    if (!options.extraPorts.empty()) {
        const TerminalDrivers drivers(options.procRoot);
        for (const std::string& path : options.extraPorts) {
            if (posixPortNumber(path) == 0) continue;
            auto port = portAt(path, own);
            if (port && drivers.mayBeSerialLine(port->device)) ports.push_back(*port);
        }
    }
    if (ports.empty()) return {};

    markLocked(ports, options.procRoot);
    markOpen(ports, options.procRoot);
    markLockFiles(ports, options.lockRoot);
    std::vector<std::string> free;
    for (Port& port : ports)
        if (!port.held) free.push_back(std::move(port.path));
    return free;
}

}  // namespace qv
