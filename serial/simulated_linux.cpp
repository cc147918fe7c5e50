// Linux: which ports are the simulated device's kind of line. The simulated device speaks on a
// pseudo-terminal; a UNIX98 pseudo-terminal's slave side is a character device with a major
// number from 136 to 143 (serial_detail::isPtySlave). Judged from the file system alone: the port
// is never opened.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>

#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv {

// The device a node stands for, as sysfs files it: /sys/dev/char/MAJOR:MINOR leads into the
// device tree, through a folder named usbN for a line on a USB bus; a line on real hardware
// there has a "device" link, a virtual terminal has none.
PortKind portKindOf(const std::string& name, const std::string& sysfsRoot) {
    namespace fs = std::filesystem;
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return PortKind::Unknown;
    if (isSimulatedPort(name)) return PortKind::PseudoTerminal;
    const fs::path entry =
        fs::path(sysfsRoot) / "dev" / "char" /
        (std::to_string(::major(st.st_rdev)) + ":" + std::to_string(::minor(st.st_rdev)));
    std::error_code error;
    const fs::path device = fs::canonical(entry, error);
    if (error || !fs::exists(entry / "device", error)) return PortKind::Unknown;
    for (const fs::path& part : device) {
        const std::string text = part.string();
        if (text.size() > 3 && text.starts_with("usb") &&
            text.find_first_not_of("0123456789", 3) == std::string::npos)
            return PortKind::Usb;
    }
    return PortKind::Uart;
}

bool isSimulatedPort(const std::string& name) {
    struct stat st {};
    // stat follows symbolic links, so a link to a pseudo-terminal is judged by what it names.
    if (name.empty() || ::stat(name.c_str(), &st) != 0) return false;
    if (!S_ISCHR(st.st_mode)) return false;
    return serial_detail::isPtySlave({::major(st.st_rdev), ::minor(st.st_rdev)});
}

}  // namespace qv
