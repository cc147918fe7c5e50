// Private to serial/ on Linux: the node a port name leads to, found without opening the device,
// and the open of exactly that node.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/unique_fd.h"

namespace qv::serial_detail {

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

}  // namespace qv::serial_detail
