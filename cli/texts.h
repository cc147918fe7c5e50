// The flasher's texts for a person: device bytes made safe to show, why a port did not open,
// why an upload failed, and what names this system's ports.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "cli/flasher.h"

namespace qv::flash {

// How much of the device's bytes one event or line carries: the first kShownBytes (the device
// text: kShownDeviceText), with the whole count beside them.
inline constexpr std::size_t kShownBytes = 64;
inline constexpr std::size_t kShownDeviceText = 192;
// The first `limit` bytes.
std::string_view firstBytes(std::string_view bytes, std::size_t limit = kShownBytes);
// displayText of the first `limit` bytes, then "… (N bytes)" when there were more.
std::string displayExcerpt(std::string_view cp1251, std::size_t limit = kShownBytes);

// Device bytes (Windows-1251) as UTF-8 that cannot drive a terminal: control characters and the
// backslash are written as escapes (\n, \r, \t, \e, \\, \xNN).
std::string displayText(std::string_view cp1251);
// The same for text that is already UTF-8 (our own texts and port names).
std::string escapeControls(std::string_view utf8);

// Why a port did not open and what to do about it, for a person.
struct OpenAdvice {
    std::string reason;  // one line: what went wrong
    std::string hint;    // one or two lines: what to do
};
// english: the system's words in English (for --json), whatever the user's language.
OpenAdvice adviseOpenFailure(const std::string& port, const SerialFailure& failure,
                             bool english = false);
std::string_view serialErrorName(SerialError error);

// One line about a failed upload, for a person; a long answer is shown by its first bytes.
std::string describeFailure(const UploadFailure& failure);

// The port a --port argument names, as the serial link takes it: on Windows "\\.\COM12" is
// COM12 (the device path the link makes of the name); elsewhere the argument as it is.
std::string portFromArgument(const std::string& argument);

// Whether a name passes this system's port-name rules (a path under /dev, COM1 to COM255).
bool validPortName(const std::string& name);

// The texts that name this system's ports and tools.
struct SystemTexts {
    std::string_view examplePort;     // in --help: "/dev/ttyUSB0", "COM3"
    std::string_view secondPort;      // another one, for an example with two ports
    std::string_view portExamples;    // "such as /dev/ttyUSB0 or /dev/ttyACM0"
    std::string_view badNameHint;     // what a port name looks like here
    std::string_view extraPortsNote;  // --help's note on QUORVALINDA_EXTRA_PORTS, or empty
};
const SystemTexts& systemTexts();
// What to do when the port is refused for want of rights, or held by another program.
std::string permissionHint(const std::string& port);
std::string busyHint(const std::string& port);

// The note that the system's reports of new ports are not followed, so that ports are found by
// looking again every `rescan` only.
std::string udevUnavailableLine(const PortWatchFailure& failure, std::chrono::milliseconds rescan);
// --list: the port's name on a line of its own, then what is known of it on indented lines:
// the adapter, its serial number and USB path on one; each stable name that also opens it on
// one of its own.
std::string portListing(const PortDescription& port);
// --list --trace: a UUCP lock file that the listing did not count, and why, as one line.
std::string ignoredLockFileLine(const IgnoredLockFile& file);

}  // namespace qv::flash
