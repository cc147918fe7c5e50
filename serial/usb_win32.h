// Private to serial/ on Windows: what a COM port's USB device tells about itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "serial/serial.h"

namespace qv::serial_detail {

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

}  // namespace qv::serial_detail
