// The flasher on Linux: port names as paths, and advice that names the groups and
// tools of a Linux system.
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

// The values are positional and follow the field order of SystemTexts. N_ marks texts for
// translation, which is left to the point of use because this table is a constant.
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
    // The argument already is the path, so it passes through unchanged.
    return argument;
}

bool validPortName(const std::string& name) {
    // A name counts as valid when posixPortNumber finds a positive number for it.
    return posixPortNumber(name) > 0;
}

const SystemTexts& systemTexts() {
    return kTexts;
}

std::string permissionHint(const std::string& port) {
    const std::string group = serialGroupOf(port);
    // Without a group to join, usermod cannot help, so the advice turns to a udev rule.
    if (group.empty())
        return fill(
            tr("Ask an administrator to give you access to {} with a udev rule (for "
               "example one that gives the adapter to the group dialout with MODE=\"0660\")."),
            {escapeControls(port)});
    // The group fills two places: the explanation and the command. "$USER" is left for the user's
    // shell to expand.
    return fill(tr("Add your user to the group that owns the port ({}): sudo usermod -aG {} "
                   "\"$USER\", then log out and in again."),
                {group, group});
}

std::string busyHint(const std::string& port) {
    // The port is escaped because it is shown inside a command on the terminal.
    return fill(tr("Close the program that holds it (fuser -v {} names it). ModemManager and "
                   "brltty often grab USB serial adapters: stop or remove them (sudo systemctl "
                   "stop ModemManager)."),
                {escapeControls(port)});
}

}  // namespace qv::flash
