// Private to serial/: what SerialPort's shared logic needs from the backend that the build picks
// for this system, and the helpers the backend files share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "serial/serial.h"

namespace qv::serial_detail {

using PieceHandler = std::function<void(const std::string& piece)>;

// One open device. The backend's open leaves it configured, with no reader yet.
class OpenPort {
  public:
    virtual ~OpenPort() = default;
    // Starts the reader, which hands every piece to `received`. On failure fills `failure`
    // (SerialError::Resource) and returns false; the port must still be shut down.
    virtual bool start(PieceHandler received, SerialFailure& failure) = 0;
    // Writes all bytes or gives up (deadline, failure, shutdown); never reports.
    virtual void write(std::string_view bytes) = 0;
    // Stops and joins the reader, waits for a write in progress to give up, discards unsent and
    // unread bytes and releases the device. Called once, never while holding a lock a reader
    // handler could want.
    virtual void shutdown() = 0;
};

// The backend's naming rule: the port number for a name, 0 for a name that is not a port.
std::int32_t portNumber(std::string_view name);

// Opens and configures the named device (the name has passed portNumber). Returns null with
// `failure` filled when it cannot.
std::shared_ptr<OpenPort> openPort(const std::string& name, const SerialOptions& options,
                                   SerialFailure& failure);

// True when the device at `path` is a terminal that opens and locks exclusively right now and
// no other program holds it; the test leaves the line as it was (no line settings, no flush).
bool opensExclusively(const std::string& path);

// Natural order of names: runs of digits compare by value (ttyUSB2 before ttyUSB10).
bool naturalLess(std::string_view a, std::string_view b);

// Linux line settings through termios2 (kept apart from <termios.h>, whose types clash with the
// kernel's). Applies raw 8N1 at `rate` bit/s, no flow control, no translation, reads that never
// wait, and checks the read-back. Returns 0, or the errno of the failing call; `why` describes
// a read-back that does not match (then the result is EINVAL).
int applyRawLine(int fd, unsigned rate, std::string& why);
// Asks the driver to hand small arrivals on at once (USB adapters otherwise hold them back);
// a refusal is ignored.
void requestLowLatency(int fd);

}  // namespace qv::serial_detail
