// Private to serial/ on Linux: the node a port name leads to, found without opening the device,
// and the open of exactly that node.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "serial/serial_internal.h"

namespace qv::serial_detail {

inline DeviceNumber numberOf(dev_t device) {
    return {::major(device), ::minor(device)};
}

// Which device a node stands for, as serial/ tells ports apart: its device number and the node
// itself (the file system it is on, its number there). Every name that leads to one node is one
// port; a pseudo-terminal's number counts within its own file system (a container has its own
// devpts); and a node made again for another device is another device, under the same name and
// number too.
struct NodeIdentity {
    DeviceNumber device;
    DeviceNumber fileSystem;
    std::uint64_t inode = 0;
    bool operator==(const NodeIdentity&) const = default;
    // The same as one number, never 0.
    std::uint64_t key() const;
};
NodeIdentity identityOf(const struct stat& node);

struct FoundNode {
    UniqueFd path;        // an O_PATH descriptor: it holds the node and opens no device
    struct stat node {};  // what the node is
    int error = 0;        // 0, or why the name leads to no node (ENOENT, ENOTDIR, ELOOP; EACCES
                          // for a link that is not followed)
};

// Follows the name to its node one component at a time, as the kernel does, with the kernel's
// rule for links in shared folders applied whether or not the system turns it on
// (fs.protected_symlinks): a symbolic link in a sticky folder that every user may write (/tmp,
// /dev/shm) is followed only when `follower` or the folder's owner owns the link; any other
// gives EACCES, as the kernel's refusal does. Every link met on the way is judged, in a folder
// held open, so that nothing can be swapped in between. The kernel's own links in /proc
// (/dev/stdin leads to /proc/self/fd/0) lead to an open file rather than a path, and the kernel
// follows them.
FoundNode findNode(const std::string& name, std::uint32_t follower);

// Opens the node that was found, and nothing else: through the descriptor that holds it, not
// by the name again (a name may lead elsewhere by now). Holds nothing on failure (errno set).
UniqueFd openFoundNode(const FoundNode& found, int flags);

// What a node must be to be used as a port, as the listing and the open judge it: a serial line
// (a terminal driver's) that is neither this program's own terminal nor a console; and whom a
// name is followed for (findNode).
struct LineJudge {
    TerminalDrivers drivers;
    std::vector<DeviceNumber> own;
    Consoles consoles;
    std::uint32_t follower = 0;

    // For the options' user (unset: this process's effective user) and trees.
    static LineJudge of(const SerialOptions& options);
    // What the node is; NotSerial for anything but a character device.
    DeviceKind kindOf(const struct stat& node) const;
    FoundNode find(const std::string& name) const { return findNode(name, follower); }
};

}  // namespace qv::serial_detail
