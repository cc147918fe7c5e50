// Private to serial/ on Linux: the port listing's parts. The listing finds the ports
// (list_linux.cpp), who holds them is told apart (holders_linux.cpp), and what each is
// (describe_linux.cpp); these are what they share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "serial/node_linux.h"
#include "serial/serial.h"

namespace qv::serial_detail {

// A port found for the listing, with what tells it apart from every other file.
struct ListedPort {
    std::string path;
    NodeIdentity node;                   // the device, and its node as locks name it
    std::uint32_t mode = 0;              // its node's permission bits
    std::uint32_t owner = 0;             // its node's owner
    std::uint32_t group = 0;             // its node's group
    std::vector<std::string> lockNames;  // the names a UUCP lock file may give it
    bool held = false;
};

// Marks the ports that another program holds, as far as the system shows it without opening
// them: a lock on the node, a descriptor for it in a process (not the far end of a
// pseudo-terminal), a UUCP lock file that counts. Tells options.lockFileIgnored of the lock
// files that do not count.
void markHeld(std::vector<ListedPort>& ports, const SerialOptions& options);

// A file opened for reading without following a last link and without waiting.
UniqueFd openReadOnly(const std::string& path);
// True when something is at the path (a link counts, wherever it leads).
bool isPresent(const std::filesystem::path& path);
// The last component of a path.
std::string baseName(const std::string& path);
// The name in the folder `root`.
std::string joinPath(const std::string& root, const std::string& name);

}  // namespace qv::serial_detail
