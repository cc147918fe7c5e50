// What a COM port's USB device tells about itself, read from the configuration manager: the
// port's device node and its parents, up to the USB device that carries the serial number.
#include <windows.h>
// After windows.h:
#include <cfgmgr32.h>

#include <algorithm>
#include <cctype>
#include <cwchar>
#include <vector>

#include "serial/usb_win32.h"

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

}  // namespace qv::serial_detail
