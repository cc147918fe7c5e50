// What a COM port's USB device tells about itself, read from the configuration manager: the
// port's device node and its parents, up to the USB device that carries the serial number.
#include <windows.h>
// After windows.h:
#include <cfgmgr32.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "serial/devices_win32.h"

namespace qv::serial_detail {
namespace {

// How many levels above the port to look for its USB device: a port of a USB adapter is the
// device itself (usbser), its child (FTDI's bus) or, on a composite device, its grandchild.
constexpr int kLevelsUp = 4;

bool startsWithNoCase(std::string_view text, std::string_view start) {
    return text.size() >= start.size() &&
           std::equal(start.begin(), start.end(), text.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) ==
                      std::toupper(static_cast<unsigned char>(b));
           });
}

bool isHexNumber(std::string_view text) {
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

std::string utf8Of(const wchar_t* text, std::size_t length) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), size, nullptr,
                            nullptr);
    return utf8;
}

std::string instanceIdOf(DEVINST node) {
    std::vector<wchar_t> id(MAX_DEVICE_ID_LEN + 1, L'\0');
    if (CM_Get_Device_IDW(node, id.data(), MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return utf8Of(id.data(), wcsnlen(id.data(), id.size()));
}

std::string locationOf(DEVINST node) {
    std::vector<wchar_t> text(256, L'\0');
    ULONG type = 0;
    ULONG size = static_cast<ULONG>((text.size() - 1) * sizeof(wchar_t));
    if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_INFORMATION, &type, text.data(),
                                          &size, 0) != CR_SUCCESS ||
        type != REG_SZ)
        return {};
    return utf8Of(text.data(), wcsnlen(text.data(), text.size()));
}

}  // namespace

std::optional<UsbInstance> parseUsbInstanceId(std::string_view id) {
    if (!startsWithNoCase(id, "USB\\")) return std::nullopt;
    id.remove_prefix(4);
    const auto slash = id.find('\\');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view hardware = id.substr(0, slash);
    const std::string_view instance = id.substr(slash + 1);
    UsbInstance usb;
    while (!hardware.empty()) {
        const auto amp = hardware.find('&');
        const std::string_view field = hardware.substr(0, amp);
        if (startsWithNoCase(field, "VID_") && isHexNumber(field.substr(4)))
            usb.vendor = field.substr(4);
        else if (startsWithNoCase(field, "PID_") && isHexNumber(field.substr(4)))
            usb.product = field.substr(4);
        else if (startsWithNoCase(field, "MI_"))
            usb.interface = true;
        hardware = amp == std::string_view::npos ? std::string_view{} : hardware.substr(amp + 1);
    }
    if (usb.vendor.empty() || usb.product.empty()) return std::nullopt;
    if (!usb.interface && !instance.empty() && instance.find('&') == std::string_view::npos &&
        instance.find('\\') == std::string_view::npos)
        usb.serialNumber = instance;
    return usb;
}

void describeUsbDevice(unsigned long node, PortDescription& port) {
    DEVINST current = node;
    for (int level = 0; level <= kLevelsUp; ++level) {
        // An interface of a composite device goes on to the device above it.
        if (const auto usb = parseUsbInstanceId(instanceIdOf(current)); usb && !usb->interface) {
            if (port.serialNumber.empty()) port.serialNumber = usb->serialNumber;
            if (port.location.empty()) port.location = locationOf(current);
            return;
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, current, 0) != CR_SUCCESS) return;
        current = parent;
    }
}

// The COM name a device of the ports class has ("PortName" in its device key); empty for none.
std::string portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const RegistryKey key(
        SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
    if (!key) return {};
    char name[32] = {};
    DWORD size = sizeof name - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key.get(), "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return std::string(name, strnlen(name, sizeof name));
}

std::vector<PortInterface> comPortInterfaces() {
    // The interface class of COM ports: {86E0D1E0-8089-11D0-9CE4-08003E301F73}.
    static const GUID kComPortInterface = {
        0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
    std::vector<PortInterface> found;
    const DeviceSet set(SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr,
                                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set) return found;
    SP_DEVICE_INTERFACE_DATA interface {};
    interface.cbSize = sizeof interface;
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kComPortInterface, index, &interface);
         ++index) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set.get(), &interface, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) || size > 64 * 1024) continue;
        // The detail is a header followed by the path; kept in storage aligned for the header.
        std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) /
                                           sizeof(std::uint64_t));
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &interface, detail, size, nullptr,
                                              &device))
            continue;
        const std::size_t room =
            (size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
        std::wstring path(detail->DevicePath, wcsnlen(detail->DevicePath, room));
        for (wchar_t& c : path)
            c = static_cast<wchar_t>(towupper(c));
        std::string port = portNameOf(set.get(), device);
        if (!path.empty() && !port.empty()) found.push_back({std::move(path), std::move(port)});
    }
    return found;
}

}  // namespace qv::serial_detail
