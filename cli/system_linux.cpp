// The flasher on Linux: port names as paths, and advice that names the groups and
// tools of a Linux system.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/texts.h"
#include "i18n/i18n.h"

namespace qv::flash {
namespace {

using i18n::fill;
using i18n::N_;
using i18n::tr;

// The group that owns the device node, when it has a name.
std::string owningGroup(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return {};
    }
    return found->gr_name;
}

constexpr SystemTexts kTexts{
    "/dev/ttyUSB0",
    "/dev/ttyUSB1",
    N_("such as /dev/ttyUSB0 or /dev/ttyACM0"),
    N_("Give the device's full path, such as /dev/ttyUSB0 or /dev/ttyACM0; "
       "--list shows the ports that are present and free."),
    N_("\nExtra ports to list (pseudo-terminals, for example) can be named in\n"
       "QUORVALINDA_EXTRA_PORTS, separated by ':'."),
};

}  // namespace

std::string portFromArgument(const std::string& argument) {
    return argument;
}

bool validPortName(const std::string& name) {
    return posixPortNumber(name) > 0;
}

const SystemTexts& systemTexts() {
    return kTexts;
}

std::string permissionHint(const std::string& port) {
    const std::string group = owningGroup(port);
    return fill(tr("Add your user to the group that owns the port ({}): sudo usermod -aG {} "
                   "\"$USER\", then log out and in again."),
                {group.empty() ? std::string(tr("usually dialout")) : group,
                 group.empty() ? std::string("dialout") : group});
}

std::string busyHint(const std::string& port) {
    return fill(tr("Close the program that holds it (fuser -v {} names it). ModemManager and "
                   "brltty often grab USB serial adapters: stop or remove them (sudo systemctl "
                   "stop ModemManager)."),
                {escapeControls(port)});
}

}  // namespace qv::flash
