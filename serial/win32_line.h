// Private to serial/ on Windows: the line settings and the reading of system errors, kept apart
// from the port's threads so that they can be checked on their own.
#pragma once

#include <windows.h>

#include <string>

#include "serial/serial.h"

namespace qv::serial_detail {

inline constexpr DWORD kQueueSize = 4096;  // the driver's input and output queues

// The device path for a port name: "\\.\" and the name as given (COM12 needs the prefix).
std::string devicePath(const std::string& name);

// Sets every field the line needs in a DCB read from the driver: kLineRate bit/s, 8N1, binary,
// no parity check, no error or null replacement, abort on line errors, no flow control of any
// kind, DTR and RTS held inactive, XON 0x11 / XOFF 0x13 at a quarter of the input queue, event
// character 0. The flag word is rebuilt from these values alone; every other field keeps what
// the driver reported.
void applyLineSettings(DCB& dcb);

// Reads wait until all bytes asked for have arrived (the reader asks for one byte to wait for
// an arrival, then for exactly what is queued, which is there already); a write may take
// kWriteTimePerByte a byte plus kWriteTimeFixed.
COMMTIMEOUTS lineTimeouts();

// The vocabulary for a CreateFile that fails.
SerialError openErrorKind(DWORD error);

// The system's text for an error code in a language (0: the user's), in UTF-8, without the
// trailing line end.
std::string systemText(DWORD error, DWORD language = 0);

}  // namespace qv::serial_detail
