// Windows only: what the system's records of devices tell about COM ports: the USB device
// behind a port, and the device interfaces through which the system reports ports leaving.
#pragma once

#include <windows.h>
// After windows.h:
#include <setupapi.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_handle.h"
#include "serial/serial.h"

namespace qv::serial_detail {

// An open registry key, closed with its owner. The calls that open one give null or, from
// SetupAPI, INVALID_HANDLE_VALUE when they fail.
struct RegistryKeyTraits {
    using Value = HKEY;
    static HKEY none() noexcept { return nullptr; }
    static bool holds(HKEY key) noexcept {
        return key != nullptr && key != static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    static void close(HKEY key) noexcept { (void)RegCloseKey(key); }
};
using RegistryKey = UniqueHandle<RegistryKeyTraits>;

// The set of devices SetupAPI gives, destroyed with its owner.
struct DeviceSetTraits {
    using Value = HDEVINFO;
    static HDEVINFO none() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(HDEVINFO set) noexcept { (void)SetupDiDestroyDeviceInfoList(set); }
};
using DeviceSet = UniqueHandle<DeviceSetTraits>;

// The parts of a USB device's instance ID ("USB\VID_0403&PID_6001\A50285BI"): the vendor and
// product numbers as the ID spells them, and the serial number when the device gave one (an
// instance the system made up for a device without one has '&' in it, and an interface of a
// composite device, "...&MI_00", has its parent's).
struct UsbInstance {
    std::string vendor;
    std::string product;
    std::string serialNumber;
    bool interface = false;  // one interface of a composite device ("&MI_00")
};
std::optional<UsbInstance> parseUsbInstanceId(std::string_view id);

// Fills in the serial number and the USB location ("Port_#0002.Hub_#0004") of the port whose
// device node is `node`, from the first USB device found from it up through its parents. Leaves
// the fields as they are where the system tells nothing.
void describeUsbDevice(unsigned long node, PortDescription& port);

// The COM name ("PortName" in its device key) of a device of the ports class; empty for none.
std::string portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device);

// A COM port present now, as the device interface the system names when it leaves (the path
// in a removal report of the configuration manager), in capitals.
struct PortInterface {
    std::wstring path;
    std::string port;
};
std::vector<PortInterface> comPortInterfaces();

}  // namespace qv::serial_detail
