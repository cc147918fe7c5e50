// Listing the serial ports on Linux without opening any of them. Opening a port raises DTR and
// RTS, which resets boards that reset on DTR (a 3D printer, a board in the middle of a job) on
// ports the user never chose. A port is offered when it is present (a terminal in sysfs that
// sits on a device, less the placeholders; then the extra ports the options name) and
// free as far as the system shows without opening it: no lock on it in /proc/locks, no
// descriptor for it in a process whose descriptors may be read (a pseudo-terminal's far end
// aside), no UUCP lock file that counts (one of a live process that runs as the file's owner,
// who may use the port: the lock folder is open to every user, and no user may hide a port
// from another). A port held where this program cannot see (by another user's program) is
// offered, and its exclusive open then reports it busy.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

#include "core/unique_fd.h"
#include "serial/node_linux.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using serial_detail::DeviceKind;
using serial_detail::DeviceNumber;

constexpr std::uint32_t kPtySlaveMajor = 136;
constexpr DeviceNumber kPtyMultiplexer{5, 2};

// A file opened for reading without following a last link and without waiting.
UniqueFd openReadOnly(const std::string& path) {
    return UniqueFd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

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
    std::uint32_t mode = 0;              // its node's permission bits
    std::uint32_t owner = 0;             // its node's owner
    std::uint32_t group = 0;             // its node's group
    std::vector<std::string> lockNames;  // the names a UUCP lock file may give it
    bool held = false;
};

// What a node must pass to be offered besides being present: a serial line (a terminal
// driver's) that is neither this program's own terminal nor a console, reached without a link
// that another user planted in a shared folder, which this user may read and write.
struct Usable {
    serial_detail::TerminalDrivers drivers;
    std::vector<DeviceNumber> own;
    serial_detail::Consoles consoles;
    std::optional<PortUser> user;
    std::uint32_t follower;

    explicit Usable(const SerialOptions& options)
        : drivers(serial_detail::TerminalDrivers::of(options.procRoot)),
          own(serial_detail::ownTerminals(options.procRoot)),
          consoles(serial_detail::activeConsoles(options.sysfsRoot)),
          user(options.user),
          follower(options.user ? options.user->id : static_cast<std::uint32_t>(::geteuid())) {}

    bool allows(const std::string& path, const struct stat& st,
                const std::vector<std::string>& names) const {
        if (serial_detail::judgeCharacterDevice(numberOf(st.st_rdev), drivers, own,
                                                consoles.devices) != DeviceKind::SerialLine)
            return false;
        for (const std::string& name : names)
            if (std::find(consoles.names.begin(), consoles.names.end(), name) !=
                consoles.names.end())
                return false;
        if (user)
            return serial_detail::userMayReadWrite(st.st_mode & 07777, st.st_uid, st.st_gid, *user);
        return ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
    }
};

// The port at `path` when it is a character device that is a serial line and this user may
// use. Only the node is looked at; the device is not opened.
std::optional<Port> portAt(const std::string& path, const Usable& usable) {
    const serial_detail::FoundNode found = serial_detail::findNode(path, usable.follower);
    const struct stat& st = found.node;
    if (found.error != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    Port port{path,
              numberOf(st.st_rdev),
              numberOf(st.st_dev),
              static_cast<unsigned long long>(st.st_ino),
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

// What a UUCP lock file holds and whose it is.
struct LockFile {
    enum class State { Absent, Plain, NotPlain, Unreadable };
    State state = State::Absent;
    long long process = 0;    // the process it names, 0 for none
    std::uint32_t owner = 0;  // the user that owns the file
};

// Reads a UUCP lock file: the number of its process in text (ten characters, the common form)
// or in the old binary form the four bytes of an int. The lock folder is writable by every
// user, so the file is taken only when it is what a lock file is: a regular file, reached
// without following a link, read without waiting (a planted FIFO would block an open for
// reading, a link may lead to a device that an open resets), 64 bytes at most.
LockFile readLockFile(const std::string& path) {
    LockFile lock;
    const UniqueFd file = openReadOnly(path);
    if (!file) {
        if (errno == ENOENT) return lock;
        lock.state = errno == ELOOP ? LockFile::State::NotPlain : LockFile::State::Unreadable;
        return lock;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        lock.state = LockFile::State::Unreadable;
        return lock;
    }
    lock.owner = static_cast<std::uint32_t>(st.st_uid);
    if (!S_ISREG(st.st_mode)) {
        lock.state = LockFile::State::NotPlain;
        return lock;
    }
    char buffer[64];
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
        lock.state = LockFile::State::Unreadable;
        return lock;
    }
    lock.state = LockFile::State::Plain;
    const std::string_view contents(buffer, static_cast<std::size_t>(got));
    const bool text = std::all_of(contents.begin(), contents.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == '\n';
    });
    if (!text) {
        if (contents.size() != sizeof(int)) return lock;
        int pid = 0;
        std::copy(contents.begin(), contents.end(), reinterpret_cast<char*>(&pid));
        lock.process = pid > 0 ? pid : 0;
        return lock;
    }
    long long pid = 0;
    for (const char c : contents) {
        if (c >= '0' && c <= '9') {
            pid = pid * 10 + (c - '0');
            if (pid > INT_MAX) return lock;
        } else if (pid > 0) {
            break;
        }
    }
    lock.process = pid;
    return lock;
}

// The numbers that follow `key` on its line of a /proc status file.
std::vector<std::uint32_t> statusNumbers(const std::string& status, std::string_view key) {
    std::vector<std::uint32_t> numbers;
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with(key)) continue;
        std::istringstream fields(line.substr(key.size()));
        std::uint32_t number = 0;
        while (fields >> number)
            numbers.push_back(number);
        break;
    }
    return numbers;
}

// Whom a live process acts as on files, from <procRoot>/PID/status: its file-system user and
// group (the last of the Uid: and Gid: fields, its effective ones unless it changed them) and
// its other groups. Nothing when there is no such process.
std::optional<PortUser> processUser(const std::string& procRoot, long long pid) {
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    std::ifstream file(procRoot + "/" + std::to_string(pid) + "/status");
    if (!file) return std::nullopt;
    const std::string status((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    const auto users = statusNumbers(status, "Uid:");
    const auto groups = statusNumbers(status, "Gid:");
    if (users.size() != 4 || groups.size() != 4) return std::nullopt;
    return PortUser{users[3], groups[3], statusNumbers(status, "Groups:")};
}

// Marks the ports that a UUCP lock file holds (minicom, picocom, cu and the like write
// <lockRoot>/LCK..NAME with their process number). Such a file counts only when the process
// it names lives, acts as the file's owner, and that owner may read and write the port: then
// that user could hold the port anyway. Any other file is ignored and told of.
void markLockFiles(std::vector<Port>& ports, const SerialOptions& options) {
    using Why = IgnoredLockFile::Why;
    for (Port& port : ports) {
        for (const std::string& name : port.lockNames) {
            const std::string path = joinPath(options.lockRoot, "LCK.." + name);
            const LockFile lock = readLockFile(path);
            if (lock.state == LockFile::State::Absent) continue;
            IgnoredLockFile ignored{path, port.path, Why::NotAPlainFile, lock.process, lock.owner};
            const auto user = processUser(options.procRoot, lock.process);
            if (user) ignored.processUser = user->id;
            if (lock.state == LockFile::State::NotPlain) {
                ignored.why = Why::NotAPlainFile;
            } else if (lock.state == LockFile::State::Unreadable) {
                ignored.why = Why::Unreadable;
            } else if (lock.process == 0) {
                ignored.why = Why::NamesNoProcess;
            } else if (!user) {
                ignored.why = Why::ProcessEnded;
            } else if (user->id != lock.owner) {
                ignored.why = Why::OtherUser;
            } else if (!serial_detail::userMayReadWrite(port.mode, port.owner, port.group, *user)) {
                ignored.why = Why::OwnerMayNotUse;
            } else {
                port.held = true;
                continue;
            }
            if (options.lockFileIgnored) options.lockFileIgnored(ignored);
        }
    }
}

}  // namespace

namespace {

// The first line of a sysfs attribute, read with a bound; empty when there is none.
std::string attribute(const fs::path& file) {
    const UniqueFd attribute = openReadOnly(file.string());
    struct stat st {};
    if (!attribute || ::fstat(attribute.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    char buffer[256];
    const ssize_t got = ::read(attribute.get(), buffer, sizeof buffer);
    if (got <= 0) return {};
    const std::string_view text(buffer, static_cast<std::size_t>(got));
    return std::string(text.substr(0, text.find('\n')));
}

// The USB device a terminal sits on, from sysfs: the nearest folder above the terminal's device
// that has a vendor number. Nothing for a terminal on no USB device.
void describeUsb(const std::string& sysfsRoot, const std::string& port, PortDescription& out) {
    // The terminal's name in sysfs: the port's own, or that of the node it leads to.
    const fs::path terminals = fs::path(sysfsRoot) / "class" / "tty";
    std::error_code error;
    fs::path entry = terminals / baseName(port);
    if (!isPresent(entry / "device")) entry = terminals / fs::canonical(port, error).filename();
    if (error || !isPresent(entry / "device")) return;
    const fs::path root = fs::canonical(sysfsRoot, error);
    if (error) return;
    fs::path at = fs::canonical(entry / "device", error);
    // Interface, then device: a few steps up at most; never out of the sysfs tree.
    for (int step = 0; !error && step < 4 && at != root && at.has_parent_path(); ++step) {
        if (isPresent(at / "idVendor")) {
            out.manufacturer = attribute(at / "manufacturer");
            out.product = attribute(at / "product");
            out.serialNumber = attribute(at / "serial");
            out.location = at.filename().string();
            return;
        }
        at = at.parent_path();
    }
}

// The links under <devRoot>/serial/by-id and by-path (udev's names that stay the same from one
// plug-in to the next), with the device each leads to.
std::vector<std::pair<std::string, DeviceNumber>> stableLinks(const std::string& devRoot) {
    std::vector<std::pair<std::string, DeviceNumber>> links;
    for (const char* kind : {"by-id", "by-path"}) {
        std::vector<std::string> names;
        std::error_code error;
        fs::directory_iterator it(fs::path(devRoot) / "serial" / kind, error);
        for (const fs::directory_iterator end{}; !error && it != end; it.increment(error))
            names.push_back(it->path().string());
        std::sort(names.begin(), names.end());
        for (std::string& name : names) {
            struct stat st {};
            if (::stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
                links.emplace_back(std::move(name), numberOf(st.st_rdev));
        }
    }
    return links;
}

}  // namespace

std::vector<PortDescription> describeSerialPorts(const SerialOptions& options) {
    std::vector<PortDescription> described;
    const auto links = stableLinks(options.devRoot);
    for (std::string& name : listSerialPorts(options)) {
        PortDescription port;
        port.name = std::move(name);
        describeUsb(options.sysfsRoot, port.name, port);
        struct stat st {};
        if (::stat(port.name.c_str(), &st) == 0) {
            for (const auto& [link, device] : links)
                if (device == numberOf(st.st_rdev) && link != port.name)
                    port.stableNames.push_back(link);
        }
        described.push_back(std::move(port));
    }
    return described;
}

std::string serialGroupOf(const std::string& port) {
    // The groups distributions give their serial ports: Debian, Ubuntu, Fedora and openSUSE
    // dialout, Arch and Gentoo uucp. Other owning groups (root, tty, a user's own) are not
    // groups to join for a port.
    constexpr std::array<std::string_view, 2> kSerialGroups = {"dialout", "uucp"};
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return {};
    const long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    const std::string_view name = found->gr_name;
    if (std::find(kSerialGroups.begin(), kSerialGroups.end(), name) == kSerialGroups.end())
        return {};
    return std::string(name);
}

std::vector<std::string> listSerialPorts(const SerialOptions& options) {
    const Usable usable(options);
    std::vector<Port> ports;
    for (const std::string& name : candidateNames(options.sysfsRoot))
        if (auto port = portAt(joinPath(options.devRoot, name), usable)) ports.push_back(*port);
    // An extra port may be any device node: like every port, only a terminal of a serial or
    // pseudo-terminal driver is offered (/dev/null, say, is not).
    for (const std::string& path : options.extraPorts) {
        if (posixPortNumber(path) == 0) continue;
        auto port = portAt(path, usable);
        // One device is one port, whatever names lead to it.
        const bool known =
            port && std::any_of(ports.begin(), ports.end(), [&](const Port& p) {
                return p.device == port->device && p.nodeFileSystem == port->nodeFileSystem;
            });
        if (port && !known) ports.push_back(*port);
    }
    if (ports.empty()) return {};

    markLocked(ports, options.procRoot);
    markOpen(ports, options.procRoot);
    markLockFiles(ports, options);
    std::vector<std::string> free;
    for (Port& port : ports)
        if (!port.held) free.push_back(std::move(port.path));
    return free;
}

}  // namespace qv
