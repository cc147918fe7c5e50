// Listing the serial ports on Windows: the system's registry of serial devices, in its own
// order, each port offered only if it opens right now.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv {
namespace {

// The open registry key, closed with its owner.
class RegistryKey {
  public:
    RegistryKey() = default;
    ~RegistryKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

}  // namespace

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

std::vector<std::string> listSerialPorts(const SerialOptions&) {
    std::vector<std::string> ports;
    RegistryKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                      key.out()) != ERROR_SUCCESS)
        return ports;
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
        if (serial_detail::opensExclusively(data)) ports.push_back(data);
    }
    return ports;
}

}  // namespace qv
