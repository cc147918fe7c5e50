// Listing the serial ports on Linux: the terminals in sysfs that sit on a device, less the
// placeholders, that open exclusively right now; then the extra ports named in the environment.
#include <algorithm>
#include <cstdlib>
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

constexpr const char* kExtraPortsVariable = "QUORVALINDA_EXTRA_PORTS";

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

std::vector<std::string> extraPorts() {
    std::vector<std::string> paths;
    const char* value = std::getenv(kExtraPortsVariable);
    if (value == nullptr) return paths;
    const std::string_view list(value);
    std::size_t begin = 0;
    while (begin <= list.size()) {
        std::size_t end = list.find(':', begin);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view path = list.substr(begin, end - begin);
        if (posixPortNumber(path) > 0) paths.emplace_back(path);
        begin = end + 1;
    }
    return paths;
}

}  // namespace

std::vector<std::string> listSerialPorts(const SerialOptions& options) {
    std::vector<std::string> ports;
    for (const std::string& name : candidateNames(options.sysfsRoot)) {
        std::string path = joinPath(options.devRoot, name);
        if (serial_detail::opensExclusively(path)) ports.push_back(std::move(path));
    }
    for (std::string& path : extraPorts())
        if (serial_detail::opensExclusively(path)) ports.push_back(std::move(path));
    return ports;
}

}  // namespace qv
