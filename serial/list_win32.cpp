// Listing the serial ports on Windows: the system's registry of serial devices, in its own
// order, each port offered only if it opens right now, or, without opening any, while the
// system maps its name to a device. What each port is comes from SetupAPI.
#include <windows.h>
// After windows.h:
#include <setupapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "serial/devices_win32.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv {

using serial_detail::DeviceSet;
using serial_detail::RegistryKey;

namespace {

// A text property of a device in UTF-8; empty when it has none.
std::string deviceText(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    std::vector<wchar_t> text(512, L'\0');
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(
            set, &device, property, &type, reinterpret_cast<BYTE*>(text.data()),
            static_cast<DWORD>(text.size() * sizeof(wchar_t)), nullptr) ||
        type != REG_SZ)
        return {};
    const int length = static_cast<int>(wcsnlen(text.data(), text.size()));
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

}  // namespace

std::vector<PortDescription> describeSerialPorts(const SerialOptions& options) {
    std::vector<PortDescription> described;
    for (std::string& name : listSerialPorts(options)) {
        PortDescription port;
        port.name = std::move(name);
        described.push_back(std::move(port));
    }
    // The class of ports (COM and LPT): {4D36E978-E325-11CE-BFC1-08002BE10318}.
    static const GUID kPortsClass = {
        0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    const DeviceSet set(SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT));
    if (!set) return described;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set.get(), index, &device); ++index) {
        const std::string name = serial_detail::portNameOf(set.get(), device);
        for (PortDescription& port : described) {
            if (name.empty() || _stricmp(name.c_str(), port.name.c_str()) != 0) continue;
            port.description = deviceText(set.get(), device, SPDRP_FRIENDLYNAME);
            port.manufacturer = deviceText(set.get(), device, SPDRP_MFG);
            serial_detail::describeUsbDevice(device.DevInst, port);
        }
    }
    return described;
}

std::uint64_t deviceOf(const std::string& name) {
    // A COM port is there while the system maps its name to a device; the name it maps to is
    // the device, whichever spelling led there.
    if (name.empty() || name.size() > 16) return 0;
    const std::wstring wide(name.begin(), name.end());  // COM names are ASCII
    std::vector<wchar_t> target(1024);
    const DWORD length =
        ::QueryDosDeviceW(wide.c_str(), target.data(), static_cast<DWORD>(target.size()));
    if (length == 0) return 0;
    const std::uint64_t device =
        std::hash<std::wstring>{}(std::wstring(target.data(), wcsnlen(target.data(), length)));
    return device == 0 ? 1 : device;
}

// Access to a COM port is not granted by groups on Windows.
std::string serialGroupOf(const std::string&) {
    return {};
}

std::vector<std::string> listSerialPorts(const SerialOptions& options) {
    std::vector<std::string> ports;
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                      &opened) != ERROR_SUCCESS)
        return ports;
    const RegistryKey key(opened);
    DWORD values = 0;
    DWORD longestName = 0;
    if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                         &longestName, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return ports;

    std::string name;
    std::string data;
    for (DWORD index = 0; index < values; ++index) {
        name.assign(longestName + 1, '\0');
        DWORD nameLength = longestName + 1;
        if (RegEnumValueA(key.get(), index, name.data(), &nameLength, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS)
            break;
        name.resize(nameLength);
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, nullptr, &size) !=
                ERROR_SUCCESS ||
            type != REG_SZ)
            break;  // the names already found stay found
        data.assign(size + 1, '\0');
        DWORD read = size + 1;
        if (RegQueryValueExA(key.get(), name.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(data.data()), &read) != ERROR_SUCCESS)
            continue;
        data.resize(std::min<std::size_t>(read, data.size()));
        while (!data.empty() && data.back() == '\0')
            data.pop_back();
        const bool present =
            options.openToTest ? serial_detail::opensExclusively(data) : deviceOf(data) != 0;
        if (present) ports.push_back(data);
    }
    return ports;
}

}  // namespace qv
