// Private to serial/: what SerialPort's shared logic needs from the backend that the build picks
// for this system, and the helpers the backend files share.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serial/piece_assembly.h"
#include "serial/serial.h"

namespace qv::serial_detail {

using PieceHandler = std::function<void(const std::string& piece)>;
using QuietHandler = std::function<void()>;
using GoneHandler = std::function<void()>;

// One open device. The backend's open leaves it configured, with no reader yet.
class OpenPort {
  public:
    virtual ~OpenPort() = default;
    // Starts the reader, which hands every piece to `received`, tells `quiet` when the line has
    // been quiet for the span given to reportQuiet, and tells `gone` once the far end is gone. On
    // failure fills `failure` (SerialError::Resource) and returns false; the port must still be
    // shut down.
    virtual bool start(PieceHandler received, QuietHandler quiet, GoneHandler gone,
                       SerialFailure& failure) = 0;
    // Writes all bytes or gives up (deadline, failure, stopped output, shutdown); returns how
    // many bytes the system took.
    virtual std::size_t write(std::string_view bytes) = 0;
    // Abandons a write in progress, discards what the system still holds unsent, and drops
    // every later write. Returns once no write is under way.
    virtual void stopOutput() = 0;
    // Waits until the system holds no byte of this port's output unsent, for at most `bound`:
    // true once it holds none, false when the bound passed first, output was stopped, the port
    // is closing or gone, or the system cannot tell. No write runs meanwhile.
    virtual bool drainOutput(std::chrono::nanoseconds bound) = 0;
    // Discards what the system holds unread; a piece that began before is dropped unraised.
    virtual void discardInput() = 0;
    // Stops and joins the reader, waits for a write in progress to give up, discards unsent and
    // unread bytes and releases the device. Called once, never while holding a lock a reader
    // handler could want.
    virtual void shutdown() = 0;

    // How the reader's PieceAssembly cuts the next arrivals; consulted at every take.
    void expectAnswer(std::size_t length) { rule_.expect(length); }
    void reportQuiet(std::chrono::milliseconds span) { rule_.reportQuiet(span); }
    // The bytes of the announced answer that the reader holds while it waits for the rest.
    std::size_t answerBytesHeld() const { return rule_.held(); }
    // Set by the backend's open, before the reader starts; read from any thread after.
    LineFacts lineFacts() const { return facts_; }
    void setLineFacts(LineFacts facts) { facts_ = facts; }

  protected:
    PieceRule& pieceRule() { return rule_; }
    const PieceRule& pieceRule() const { return rule_; }

  private:
    PieceRule rule_;
    LineFacts facts_;
};

// The backend's naming rule: the port number for a name, 0 for a name that is not a port.
std::int32_t portNumber(std::string_view name);

// Why the named device (the name has passed portNumber) cannot be a port, as far as its node
// tells without opening it; SerialError::None when nothing does.
SerialFailure judgeName(const std::string& name, const SerialOptions& options);

// Opens and configures the named device (the name has passed portNumber). Returns null with
// `failure` filled when it cannot.
std::shared_ptr<OpenPort> openPort(const std::string& name, const SerialOptions& options,
                                   SerialFailure& failure);

// Windows: true when the named port opens exclusively right now (the registry listing offers
// only such ports); the test leaves the line as it was.
bool opensExclusively(const std::string& path);

// Natural order of names: runs of digits compare by value (ttyUSB2 before ttyUSB10).
bool naturalLess(std::string_view a, std::string_view b);

// Which devices are serial lines (Linux). A device is told by its number, which is the same
// whichever path leads to it (/dev/stdin, /dev/fd/0, a link in /dev/serial/by-id).
struct DeviceNumber {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    bool operator==(const DeviceNumber&) const = default;
};

// The slave sides of UNIX98 pseudo-terminals: character majors 136 to 143 (the kernel gives
// them a range of majors, as many as the terminals it may number).
inline constexpr std::uint32_t kFirstPtySlaveMajor = 136;
inline constexpr std::uint32_t kLastPtySlaveMajor = 143;
constexpr bool isPtySlave(DeviceNumber device) {
    return device.major >= kFirstPtySlaveMajor && device.major <= kLastPtySlaveMajor;
}
// A pseudo-terminal's index (the N of /dev/pts/N) from its slave's number: the kernel numbers
// them on across the majors, 2^20 minors to each.
constexpr std::uint64_t ptyIndexOf(DeviceNumber slave) {
    return (std::uint64_t{slave.major - kFirstPtySlaveMajor} << 20) | slave.minor;
}

enum class DeviceKind {
    SerialLine,   // a serial line: the open (or the listing) goes on
    NotSerial,    // none: no terminal driver's line (/dev/null, /dev/kmsg), /dev/ptmx and the like
    OwnTerminal,  // the terminal this program runs in (also /dev/tty, which always leads there)
    Console,      // /dev/console or a virtual console (/dev/tty0 to /dev/tty63)
};

// The device numbers that the kernel's terminal drivers serve, from the table in
// <procRoot>/tty/drivers: a line for each driver, "name node major minors type", the minors as
// "N" or "N-M". A terminal driver registers its whole range of numbers, so no other driver's
// node can carry one of them.
class TerminalDrivers {
  public:
    // The table as the file holds it.
    explicit TerminalDrivers(std::string_view table);
    // The table of <procRoot>/tty/drivers; empty when it cannot be read.
    static TerminalDrivers of(const std::string& procRoot);

    // True when a serial driver, or the slave side of a pseudo-terminal, serves the device.
    // False for every other device, and for every device when the table was empty.
    bool servesLine(DeviceNumber device) const;

  private:
    struct Range {
        std::uint32_t major = 0;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        bool line = false;  // of type "serial" or "pty:slave"
    };
    std::vector<Range> ranges_;
};

// Judges a character device from its number alone: `drivers` are the system's terminal
// drivers, `own` this program's own terminals, `consoles` the system's active consoles (see
// activeConsoles). Only a line that a terminal driver serves is a serial line.
DeviceKind judgeCharacterDevice(DeviceNumber device, const TerminalDrivers& drivers,
                                const std::vector<DeviceNumber>& own,
                                const std::vector<DeviceNumber>& consoles = {});

// The terminals the kernel writes its console to right now (a serial console, say ttyS0), from
// <sysfsRoot>/class/tty/console/active: their names there and, where sysfs gives it, their
// device numbers.
struct Consoles {
    std::vector<std::string> names;
    std::vector<DeviceNumber> devices;
};
Consoles activeConsoles(const std::string& sysfsRoot);

// True when the user may both read and write a node of this mode (its permission bits), owner
// and group, judged as the system judges it without access lists; the user 0 may.
bool userMayReadWrite(std::uint32_t mode, std::uint32_t owner, std::uint32_t group,
                      const PortUser& user);
// This program's own terminals: those its standard streams are on, and its controlling
// terminal (from <procRoot>/self/stat).
std::vector<DeviceNumber> ownTerminals(const std::string& procRoot);

// Linux line settings through termios2 (kept apart from <termios.h>, whose types clash with the
// kernel's). Applies raw 8N1 at `rate` bit/s, no flow control, no translation, reads that never
// wait, and checks the read-back. Returns 0, or the errno of the failing call; `why` describes
// a read-back that does not match (then the result is EINVAL). `made`, when given, receives the
// rate the driver reads back.
int applyRawLine(int fd, unsigned rate, std::string& why, unsigned* made = nullptr);
// The line settings found on a terminal, kept to be put back when this program lets it go
// (the kernel's termios2, held as bytes so that this header needs no kernel header).
struct SavedLine {
    alignas(8) std::array<unsigned char, 64> bytes{};
};
// Reads the line settings into `saved`; 0, or the errno (ENOTTY for a device that is no
// terminal).
int saveLine(int fd, SavedLine& saved);
// Puts the saved settings back at once (without waiting for output to drain); 0 or the errno.
int restoreLine(int fd, const SavedLine& saved);
// Asks the driver to hand small arrivals on at once (USB adapters otherwise hold them back);
// a refusal is ignored. True when the mode was off and has been turned on; `on` tells whether
// it reads back on afterwards (a driver may take the request and keep the mode off).
bool requestLowLatency(int fd, bool& on);
// Turns the driver's low-latency mode off again.
void dropLowLatency(int fd);

}  // namespace qv::serial_detail
