// Linux: which ports are the simulated device's kind of line. The simulated device speaks on a
// pseudo-terminal; a UNIX98 pseudo-terminal's slave side is a character device with a major
// number from 136 to 143. Judged from the file system alone: the port is never opened.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "serial/serial.h"

namespace qv {

bool isSimulatedPort(const std::string& name) {
    struct stat st {};
    // stat follows symbolic links, so a link to a pseudo-terminal is judged by what it names.
    if (name.empty() || ::stat(name.c_str(), &st) != 0) return false;
    if (!S_ISCHR(st.st_mode)) return false;
    const unsigned int major = ::major(st.st_rdev);
    return major >= 136 && major <= 143;
}

}  // namespace qv
