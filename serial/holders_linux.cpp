// Who holds a serial port on Linux, as far as the system shows it without opening the port: a
// lock on its node in /proc/locks, a descriptor for it in a process whose descriptors may be
// read (a pseudo-terminal's far end aside), a UUCP lock file that counts (one of a live process
// that runs as the file's owner, who may use the port: the lock folder is open to every user,
// and no user may hide a port from another). A port held where this program cannot see (by
// another user's program) is not marked, and its exclusive open then reports it busy.
#include <sys/stat.h>
#include <unistd.h>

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

#include "core/unique_fd.h"
#include "serial/list_linux.h"

namespace qv::serial_detail {
namespace {

namespace fs = std::filesystem;

constexpr DeviceNumber kPtyMultiplexer{5, 2};

// Marks the ports whose node a lock in <procRoot>/locks is on: flock, POSIX and open-file
// locks, held or waited for. The lock names the file as "major:minor:inode" (hex:hex:decimal).
void markLocked(std::vector<ListedPort>& ports, const std::string& procRoot) {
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
            for (ListedPort& port : ports)
                if (port.node.fileSystem == DeviceNumber{major, minor} && port.node.inode == inode)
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
std::optional<std::uint64_t> masterIndex(const fs::path& fdinfo) {
    std::ifstream file(fdinfo);
    std::string key;
    while (file >> key) {
        if (key == "tty-index:") {
            std::uint64_t index = 0;
            if (file >> index) return index;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Marks the ports that a process has open, as far as <procRoot>/PID/fd shows it. A process
// that holds a pseudo-terminal's master is that terminal's far end (a device program such as
// the simulated device, a terminal window): its own hold on the terminal leaves it free.
void markOpen(std::vector<ListedPort>& ports, const std::string& procRoot) {
    std::error_code error;
    fs::directory_iterator process(procRoot, error);
    for (const fs::directory_iterator end{}; !error && process != end; process.increment(error)) {
        if (!isNumber(process->path().filename().string())) continue;
        std::vector<std::size_t> opened;
        std::vector<std::uint64_t> masters;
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
                if (ports[i].node.device == device &&
                    (!isPtySlave(device) || ports[i].node.fileSystem == numberOf(st.st_dev)))
                    opened.push_back(i);
            }
        }
        for (const std::size_t i : opened) {
            const bool farEnd = isPtySlave(ports[i].node.device) &&
                                std::find(masters.begin(), masters.end(),
                                          ptyIndexOf(ports[i].node.device)) != masters.end();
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
void markLockFiles(std::vector<ListedPort>& ports, const SerialOptions& options) {
    using Why = IgnoredLockFile::Why;
    for (ListedPort& port : ports) {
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
            } else if (!userMayReadWrite(port.mode, port.owner, port.group, *user)) {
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

void markHeld(std::vector<ListedPort>& ports, const SerialOptions& options) {
    markLocked(ports, options.procRoot);
    markOpen(ports, options.procRoot);
    markLockFiles(ports, options);
}

}  // namespace qv::serial_detail
