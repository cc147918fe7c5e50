// Listing the serial ports on Linux: the terminals in sysfs that sit on a device, less the
// placeholders, that open exclusively right now; then the extra ports the options name.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// A terminal made by the kernel for itself (consoles, pseudo-terminals) lives under
// devices/virtual; only those on a real device are serial ports.
bool isVirtual(const fs::path& entry) {
    std::error_code error;
    const std::string real = fs::canonical(entry, error).generic_string();
    return !error && real.find("/devices/virtual/") != std::string::npos;
}

// The 8250 driver registers a terminal for every legacy port whether or not a UART is there;
// the empty ones report type 0.
bool isPlaceholder(const fs::path& entry) {
    std::ifstream file(entry / "type");
    std::string type;
    return file && (file >> type) && type == "0";
}

std::string joinPath(const std::string& root, const std::string& name) {
    if (!root.empty() && root.back() == '/') return root + name;
    return root + "/" + name;
}

// Names of the terminals under <sysfsRoot>/class/tty that sit on a device.
std::vector<std::string> candidateNames(const std::string& sysfsRoot) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(fs::path(sysfsRoot) / "class" / "tty", error);
    for (const fs::directory_iterator end{}; !error && it != end; it.increment(error)) {
        const fs::path entry = it->path();
        if (!isPresent(entry / "device") || isVirtual(entry) || isPlaceholder(entry)) continue;
        names.push_back(entry.filename().string());
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return serial_detail::naturalLess(a, b);
    });
    return names;
}

}  // namespace

std::vector<std::string> listSerialPorts(const SerialOptions& options) {
    std::vector<std::string> ports;
    for (const std::string& name : candidateNames(options.sysfsRoot)) {
        std::string path = joinPath(options.devRoot, name);
        if (serial_detail::opensExclusively(path)) ports.push_back(std::move(path));
    }
    for (const std::string& path : options.extraPorts)
        if (posixPortNumber(path) > 0 && serial_detail::opensExclusively(path))
            ports.push_back(path);
    return ports;
}

}  // namespace qv
