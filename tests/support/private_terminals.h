// Pseudo-terminals that no other process can take: the test process moves into a mount
// namespace of its own with a fresh instance of the pseudo-terminal file system on /dev/pts
// (and /dev/ptmx leading to its multiplexer), so that its numbers count from 0 for it alone.
//
// A test that lets a pseudo-terminal number go and watches for it to come back needs this:
// the kernel hands out the lowest free number, so on a shared file system another test
// process running at the same time gets that number for a device of its own, and the tool
// watching the path opens the stranger's line (it finds the port held, or its bytes
// interleaved with those of the tool it expected).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qv::test {

namespace detail {

inline bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

}  // namespace detail

// Moves this process to terminals of its own, for the rest of its life. Empty when done, else
// why not (then the caller skips: a shared file system gives no number to itself alone). Call
// it before the process starts any thread: a user namespace, where one is needed, can only be
// entered by a process with one thread.
inline std::string usePrivateTerminals() {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no mount namespace: ") + std::strerror(errno);
        detail::writeFile("/proc/self/setgroups", "deny");
        if (!detail::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !detail::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "cannot map the user";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    if (::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
        return std::string("cannot mount a pseudo-terminal file system: ") + std::strerror(errno);
    if (::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot bind its multiplexer: ") + std::strerror(errno);
    return {};
}

}  // namespace qv::test
