// What a serial port is on Linux, from sysfs and udev's links, without opening it: the USB
// adapter it sits on (maker, model, serial number, bus path), its names that stay the same
// from one plug-in to the next, and the group a user should join to use it.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "serial/list_linux.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using serial_detail::baseName;
using serial_detail::DeviceNumber;
using serial_detail::isPresent;
using serial_detail::numberOf;
using serial_detail::openReadOnly;

// The first line of a sysfs attribute, read with a bound; empty when there is none.
std::string attribute(const fs::path& file) {
    const UniqueFd attribute = openReadOnly(file.string());
    struct stat st {};
    if (!attribute || ::fstat(attribute.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    char buffer[256];
    const ssize_t got = ::read(attribute.get(), buffer, sizeof buffer);
    if (got <= 0) return {};
    const std::string_view text(buffer, static_cast<std::size_t>(got));
    return std::string(text.substr(0, text.find('\n')));
}

// The USB device a terminal sits on, from sysfs: the nearest folder above the terminal's device
// that has a vendor number. Nothing for a terminal on no USB device.
void describeUsb(const std::string& sysfsRoot, const std::string& port, PortDescription& out) {
    // The terminal's name in sysfs: the port's own, or that of the node it leads to.
    const fs::path terminals = fs::path(sysfsRoot) / "class" / "tty";
    std::error_code error;
    fs::path entry = terminals / baseName(port);
    if (!isPresent(entry / "device")) entry = terminals / fs::canonical(port, error).filename();
    if (error || !isPresent(entry / "device")) return;
    const fs::path root = fs::canonical(sysfsRoot, error);
    if (error) return;
    fs::path at = fs::canonical(entry / "device", error);
    // Interface, then device: a few steps up at most; never out of the sysfs tree.
    for (int step = 0; !error && step < 4 && at != root && at.has_parent_path(); ++step) {
        if (isPresent(at / "idVendor")) {
            out.manufacturer = attribute(at / "manufacturer");
            out.product = attribute(at / "product");
            out.serialNumber = attribute(at / "serial");
            out.location = at.filename().string();
            return;
        }
        at = at.parent_path();
    }
}

// The links under <devRoot>/serial/by-id and by-path (udev's names that stay the same from one
// plug-in to the next), with the device each leads to.
std::vector<std::pair<std::string, DeviceNumber>> stableLinks(const std::string& devRoot) {
    std::vector<std::pair<std::string, DeviceNumber>> links;
    for (const char* kind : {"by-id", "by-path"}) {
        std::vector<std::string> names;
        std::error_code error;
        fs::directory_iterator it(fs::path(devRoot) / "serial" / kind, error);
        for (const fs::directory_iterator end{}; !error && it != end; it.increment(error))
            names.push_back(it->path().string());
        std::sort(names.begin(), names.end());
        for (std::string& name : names) {
            struct stat st {};
            if (::stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
                links.emplace_back(std::move(name), numberOf(st.st_rdev));
        }
    }
    return links;
}

}  // namespace

std::vector<PortDescription> describeSerialPorts(const SerialOptions& options) {
    std::vector<PortDescription> described;
    const auto links = stableLinks(options.devRoot);
    for (std::string& name : listSerialPorts(options)) {
        PortDescription port;
        port.name = std::move(name);
        describeUsb(options.sysfsRoot, port.name, port);
        struct stat st {};
        if (::stat(port.name.c_str(), &st) == 0) {
            for (const auto& [link, device] : links)
                if (device == numberOf(st.st_rdev) && link != port.name)
                    port.stableNames.push_back(link);
        }
        described.push_back(std::move(port));
    }
    return described;
}

std::string serialGroupOf(const std::string& port) {
    // The groups distributions give their serial ports: Debian, Ubuntu, Fedora and openSUSE
    // dialout, Arch and Gentoo uucp. Other owning groups (root, tty, a user's own) are not
    // groups to join for a port.
    constexpr std::array<std::string_view, 2> kSerialGroups = {"dialout", "uucp"};
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return {};
    const long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    const std::string_view name = found->gr_name;
    if (std::find(kSerialGroups.begin(), kSerialGroups.end(), name) == kSerialGroups.end())
        return {};
    return std::string(name);
}

}  // namespace qv
