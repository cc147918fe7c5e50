// Which devices are serial lines on Linux, told by their device numbers: only a line that a
// terminal driver serves (the kernel's table of them), less the terminals meant for people
// (this program's own terminal, the consoles) and the terminal devices that carry no line at
// all, whose numbers are the kernel's fixed ones (its list of devices). And how a port name is
// followed to its node without opening anything.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "serial/node_linux.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv {

std::uint64_t deviceOf(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return serial_detail::identityOf(st).key();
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

constexpr int kMaxLinks = 40;  // as many as the kernel follows in one name

// Puts the components of `path` in front of those still to walk, in order ("." and empty ones
// left out).
void walkFirst(std::deque<std::string>& rest, std::string_view path) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(begin, end - begin);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        begin = end + 1;
    }
    rest.insert(rest.begin(), std::make_move_iterator(parts.begin()),
                std::make_move_iterator(parts.end()));
}

// The kernel's rule for links in shared folders: in a sticky folder that every user may write,
// a link is followed only by its owner, or when the folder's owner owns it.
bool mayFollow(const struct stat& folder, const struct stat& link, std::uint32_t follower) {
    const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == follower || link.st_uid == folder.st_uid;
}

bool onProc(int fd) {
    struct statfs fileSystem {};
    return ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
}

UniqueFd rootFolder() {
    return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

NodeIdentity identityOf(const struct stat& node) {
    return {numberOf(node.st_rdev), numberOf(node.st_dev), static_cast<std::uint64_t>(node.st_ino)};
}

std::uint64_t NodeIdentity::key() const {
    // FNV-1a over the five numbers.
    std::uint64_t key = 14695981039346656037ull;
    for (const std::uint64_t part :
         {std::uint64_t{device.major}, std::uint64_t{device.minor}, std::uint64_t{fileSystem.major},
          std::uint64_t{fileSystem.minor}, inode}) {
        for (int byte = 0; byte < 8; ++byte) {
            key ^= (part >> (8 * byte)) & 0xff;
            key *= 1099511628211ull;
        }
    }
    return key == 0 ? 1 : key;
}

FoundNode findNode(const std::string& name, std::uint32_t follower) {
    FoundNode found;
    const auto fail = [&found](int error) {
        found.path.reset();
        found.error = error != 0 ? error : EIO;
        return std::move(found);
    };
    if (name.empty() || name.front() != '/') return fail(ENOENT);
    UniqueFd folder = rootFolder();
    if (!folder) return fail(errno);
    std::deque<std::string> rest;
    walkFirst(rest, name);
    int links = 0;
    while (!rest.empty()) {
        const std::string part = std::move(rest.front());
        rest.pop_front();
        UniqueFd at(::openat(folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!at || ::fstat(at.get(), &st) != 0) return fail(errno);
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return fail(ELOOP);
            if (onProc(at.get())) {
                // The kernel's own links (/proc/self, /proc/self/fd/N) lead to a process or an
                // open file rather than to a path to walk: the kernel follows them; /proc has no
                // folder that another user may write.
                at = UniqueFd(::openat(folder.get(), part.c_str(), O_PATH | O_CLOEXEC));
                if (!at || ::fstat(at.get(), &st) != 0) return fail(errno);
            } else {
                struct stat in {};
                if (::fstat(folder.get(), &in) != 0) return fail(errno);
                if (!mayFollow(in, st, follower)) return fail(EACCES);
                // The target of the very link judged, read through its own descriptor.
                char target[PATH_MAX];
                const ssize_t length = ::readlinkat(at.get(), "", target, sizeof target);
                if (length < 0) return fail(errno);
                if (length == 0) return fail(ENOENT);
                if (static_cast<std::size_t>(length) == sizeof target) return fail(ENAMETOOLONG);
                const std::string_view text(target, static_cast<std::size_t>(length));
                if (text.front() == '/') {
                    folder = rootFolder();
                    if (!folder) return fail(errno);
                }
                walkFirst(rest, text);
                continue;
            }
        }
        if (rest.empty()) {
            found.path = std::move(at);
            found.node = st;
            return found;
        }
        if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
        folder = std::move(at);
    }
    // Nothing but the root folder.
    if (::fstat(folder.get(), &found.node) != 0) return fail(errno);
    found.path = std::move(folder);
    return found;
}

UniqueFd openFoundNode(const FoundNode& found, int flags) {
    if (!found.path) {
        errno = EBADF;
        return UniqueFd();
    }
    // The descriptor's own entry in /proc opens the file it holds, whatever its name leads to.
    const std::string held = "/proc/self/fd/" + std::to_string(found.path.get());
    return UniqueFd(::open(held.c_str(), flags));
}

TerminalDrivers::TerminalDrivers(std::string_view table) {
    std::istringstream lines{std::string(table)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string node;
        std::string minors;
        std::string type;
        Range range;
        if (!(fields >> name >> node >> range.major >> minors >> type)) continue;
        const int parsed = std::sscanf(minors.c_str(), "%u-%u", &range.first, &range.last);
        if (parsed < 1) continue;
        if (parsed == 1) range.last = range.first;
        range.line = type == "serial" || type == "pty:slave";
        ranges_.push_back(range);
    }
}

TerminalDrivers TerminalDrivers::of(const std::string& procRoot) {
    std::ifstream file(procRoot + "/tty/drivers");
    return TerminalDrivers(
        std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
}

bool TerminalDrivers::servesLine(DeviceNumber device) const {
    for (const Range& range : ranges_) {
        if (range.major == device.major && device.minor >= range.first &&
            device.minor <= range.last)
            return range.line;
    }
    return false;
}

DeviceKind judgeCharacterDevice(DeviceNumber device, const TerminalDrivers& drivers,
                                const std::vector<DeviceNumber>& own,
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
    // Anything else is a line only when a terminal driver serves it: never the kernel's log,
    // a watchdog or a power-management knob, which act on a mere open.
    return drivers.servesLine(device) ? DeviceKind::SerialLine : DeviceKind::NotSerial;
}

LineJudge LineJudge::of(const SerialOptions& options) {
    return {TerminalDrivers::of(options.procRoot), ownTerminals(options.procRoot),
            activeConsoles(options.sysfsRoot),
            options.user ? options.user->id : static_cast<std::uint32_t>(::geteuid())};
}

DeviceKind LineJudge::kindOf(const struct stat& node) const {
    if (!S_ISCHR(node.st_mode)) return DeviceKind::NotSerial;
    return judgeCharacterDevice(numberOf(node.st_rdev), drivers, own, consoles.devices);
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
            own.push_back(numberOf(st.st_rdev));
    }
    if (const auto terminal = controllingTerminal(procRoot)) own.push_back(*terminal);
    return own;
}

}  // namespace qv::serial_detail
