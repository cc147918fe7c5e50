// The Windows serial backend's own rules: the line settings it hands the driver, its time-outs,
// how a failed open is read, and the name rules of open. The port itself is tested against the
// simulated device through a COM port (app_win32_device_test).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "serial/devices_win32.h"
#include "serial/serial.h"
#include "serial/win32_line.h"

namespace qv {
namespace {

using serial_detail::applyLineSettings;

TEST(SerialWin32, LineSettingsRebuildTheFlagsAndKeepTheDriversOtherFields) {
    DCB dcb;
    std::memset(&dcb, 0xFF, sizeof dcb);  // every flag on, as a hostile driver might leave them
    applyLineSettings(dcb);
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.BaudRate, 38462u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fParity, 0u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(dcb.fDsrSensitivity, 0u);
    EXPECT_EQ(dcb.fTXContinueOnXoff, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
    EXPECT_EQ(dcb.fErrorChar, 0u);
    EXPECT_EQ(dcb.fNull, 0u);
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    EXPECT_EQ(dcb.fAbortOnError, 1u);
    EXPECT_EQ(dcb.fDummy2, 0u);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.XonLim, 1024);
    EXPECT_EQ(dcb.XoffLim, 1024);
    EXPECT_EQ(dcb.EvtChar, 0);
    // Left as the driver has them.
    EXPECT_EQ(static_cast<unsigned char>(dcb.ErrorChar), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(dcb.EofChar), 0xFF);
    EXPECT_EQ(dcb.wReserved, 0xFFFF);
}

TEST(SerialWin32, ReadsWaitForTheirBytesAndWritesHaveTheirTimeLimit) {
    const COMMTIMEOUTS t = serial_detail::lineTimeouts();
    // No read time-out at all: the one-byte read waits for an arrival; the read of what is
    // queued finds its bytes there.
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 100u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
}

TEST(SerialWin32, AFailedOpenIsReadIntoTheSmallVocabulary) {
    struct Case {
        DWORD error;
        SerialError expected;
    };
    const Case cases[] = {
        // A COM port that another program holds opens with "access denied".
        {ERROR_ACCESS_DENIED, SerialError::Busy},
        {ERROR_SHARING_VIOLATION, SerialError::Busy},
        {ERROR_BUSY, SerialError::Busy},
        {ERROR_FILE_NOT_FOUND, SerialError::NotFound},
        {ERROR_PATH_NOT_FOUND, SerialError::NotFound},
        {ERROR_GEN_FAILURE, SerialError::NotFound},
        {ERROR_NOT_ENOUGH_MEMORY, SerialError::Resource},
        {ERROR_TOO_MANY_OPEN_FILES, SerialError::Resource},
        {ERROR_PRIVILEGE_NOT_HELD, SerialError::Permission},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serial_detail::openErrorKind(c.error), c.expected) << "error " << c.error;
    EXPECT_FALSE(serial_detail::systemText(ERROR_ACCESS_DENIED).empty());
}

TEST(SerialWin32, TheDevicePathKeepsTheNameAsGiven) {
    EXPECT_EQ(serial_detail::devicePath("COM12"), "\\\\.\\COM12");
    EXPECT_EQ(serial_detail::devicePath("com5"), "\\\\.\\com5");  // not upper-cased
}

// open with a name that breaks the rules touches no device and gives 0; a well-formed name of
// a port that does not exist gives 0 after the system says so.
TEST(SerialWin32, OpenGivesZeroForBadNamesAndAbsentPorts) {
    struct Case {
        const char* name;
        SerialError expected;
    };
    const Case cases[] = {
        {"COM", SerialError::BadName},     {"COM0", SerialError::BadName},
        {"COM256", SerialError::BadName},  {"COM1000", SerialError::BadName},
        {"CNCA0", SerialError::BadName},   {"", SerialError::BadName},
        {"COM5x", SerialError::NotFound},  // passes the name rules, no such device
        {"COM249", SerialError::NotFound},
    };
    for (const Case& c : cases) {
        SerialPort port;
        std::vector<std::int32_t> results;
        port.openResult = [&](std::int32_t n) { results.push_back(n); };
        port.open(c.name);
        EXPECT_EQ(results, std::vector<std::int32_t>{0}) << c.name;
        EXPECT_EQ(port.lastFailure().error, c.expected) << c.name;
        EXPECT_FALSE(port.isOpen()) << c.name;
        port.write("VERS");  // dropped without a word
        port.close();        // closing a closed port does nothing
    }
}

// What --list shows of a USB adapter on Windows comes from the instance IDs up from its port:
// the serial number only where the device gave one, and never from an interface of a composite
// device (whose own ID carries no serial number), nor from anything that is not USB.
TEST(SerialWin32, UsbInstanceIdsGiveTheSerialNumberOnlyWhereTheDeviceGaveOne) {
    struct Case {
        const char* id;
        bool usb;
        const char* vendor;
        const char* product;
        const char* serialNumber;
        bool interface;
    };
    const Case cases[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", true, "0403", "6001", "A50285BI", false},
        {"usb\\vid_1a86&pid_7523\\5&2C8F3A1&0&2", true, "1a86", "7523", "", false},
        {"USB\\VID_2341&PID_0043&MI_00\\6&1F2E3D4C&0&0000", true, "2341", "0043", "", true},
        {"USB\\VID_10C4&PID_EA60&REV_0100\\0001", true, "10C4", "EA60", "0001", false},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", false, "", "", "", false},
        {"ACPI\\PNP0501\\1", false, "", "", "", false},
        {"USB\\VID_0403\\A50285BI", false, "", "", "", false},         // no product
        {"USB\\VID_04&PID_6001\\A50285BI", false, "", "", "", false},  // not four digits
        {"USB\\VID_0403&PID_6001", false, "", "", "", false},          // no instance part
        {"", false, "", "", "", false},
    };
    for (const Case& c : cases) {
        const auto usb = serial_detail::parseUsbInstanceId(c.id);
        ASSERT_EQ(usb.has_value(), c.usb) << c.id;
        if (!usb) continue;
        EXPECT_EQ(usb->vendor, c.vendor) << c.id;
        EXPECT_EQ(usb->product, c.product) << c.id;
        EXPECT_EQ(usb->serialNumber, c.serialNumber) << c.id;
        EXPECT_EQ(usb->interface, c.interface) << c.id;
    }
}

}  // namespace
}  // namespace qv
