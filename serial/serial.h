// The serial link: the one port the tool talks to the device through. Lists the ports that are
// present and free, opens one at 38462 bit/s 8N1 with no flow control, writes bytes, and hands
// every burst of received bytes to the owner as one piece on its reader thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/line.h"

namespace qv {

namespace serial_detail {
class OpenPort;
}

// Why an open failed, in a small vocabulary, with the system's own words beside it.
enum class SerialError {
    None,
    BadName,     // the name fails the port-name rules; no device was touched
    NotFound,    // no such device
    Permission,  // access refused (on Linux: the user is not in the device's group)
    Busy,        // held by another program
    Settings,    // the line settings could not be applied
    Resource,    // the reader thread or another resource could not be had
    NotSerial,   // the device is no terminal at all (/dev/null, /dev/zero, a file, a directory)
    Terminal,    // a terminal for people, not a serial line: this program's own terminal
                 // (/dev/tty, /dev/stdin when that is a terminal) or a console
};

struct SerialFailure {
    SerialError error = SerialError::None;
    int systemError = 0;  // errno, or 0
    std::string message;  // the system's text for systemError, or a short description
};

// A user as access to a device node is judged for it: the user's number, main group and other
// groups (Linux; unused on Windows).
struct PortUser {
    std::uint32_t id = 0;
    std::uint32_t group = 0;
    std::vector<std::uint32_t> groups{};
};

// A UUCP lock file that the Linux listing found for a port and did not count, and why: the
// lock folder is open to every user, so a file there counts only when it is a plain file that
// names a live process, that process acts as the file's owner, and that owner may use the port.
struct IgnoredLockFile {
    enum class Why {
        NotAPlainFile,   // a link, a FIFO, a folder or anything else planted there
        Unreadable,      // it could not be read
        NamesNoProcess,  // it holds no process number
        ProcessEnded,    // the process it names is gone (a stale lock)
        OtherUser,       // the process runs as another user than the file's owner
        OwnerMayNotUse,  // the file's owner may not read and write the port
    };
    std::string file;  // the lock file's path
    std::string port;  // the port it is for
    Why why = Why::NotAPlainFile;
    long long process = 0;          // the process it names (0: none)
    std::uint32_t fileOwner = 0;    // the user that owns the file
    std::uint32_t processUser = 0;  // the user the process acts as (Why::OtherUser and later)
};

struct SerialOptions {
    // After the first bytes of an arrival, reading goes on while more arrive within this gap;
    // the whole burst is raised as one piece.
    std::chrono::milliseconds burstGap{2};
    // Where the port listing looks for ports, and for what other programs hold (a test hands
    // it fake trees): the terminals on a device in sysfs, their nodes, the process tree with
    // its locks and open descriptors, and the UUCP lock files.
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    std::string procRoot = "/proc";
    std::string lockRoot = "/var/lock";
    // Ports to offer after the system's own, in this order (for example the pseudo-terminal of
    // a simulated device). Each is listed only if it is a port name on this system and passes
    // the same tests as the system's own. The programs take them from kExtraPortsVariable.
    std::vector<std::string> extraPorts{};
    // Windows: a port is offered only if it opens right now (the window's listing). Off: every
    // port the system maps to a device is offered, none opened (the flasher, which looks again
    // and again under --wait and must not pulse DTR on every board); its open then tells a port
    // that is held.
    bool openToTest = true;
    // Linux: whom ports are judged for: the listing's access, and whose symbolic links in a
    // shared folder (/tmp, /dev/shm) the listing and open follow. Unset: this process, as the
    // system judges it (its effective user, its groups, access lists); a test names a user of
    // its own.
    std::optional<PortUser> user{};
    // Linux: told of each UUCP lock file that the listing does not count (the flasher's --list
    // --trace shows them), on the thread that lists.
    std::function<void(const IgnoredLockFile&)> lockFileIgnored{};
};

// The environment variable that names extra ports, ":"-separated; read by the programs' main.
inline constexpr const char* kExtraPortsVariable = "QUORVALINDA_EXTRA_PORTS";
// The entries of a ":"-separated list, empty ones included, in order.
std::vector<std::string> splitPortList(std::string_view list);
// The extra ports a value of kExtraPortsVariable names; none for null (the variable is unset).
inline std::vector<std::string> extraPortsFrom(const char* value) {
    return value != nullptr ? splitPortList(value) : std::vector<std::string>{};
}

// What an open port's driver reads back after the line settings: the rate it made (a UART's
// divisor may round it; 0: not read back) and whether low latency reads back on (a driver may
// take the request and ignore it).
struct LineFacts {
    std::uint32_t rate = 0;
    bool lowLatency = false;
};

class SerialPort {
  public:
    SerialPort();
    explicit SerialPort(SerialOptions options);
    ~SerialPort();  // closes the port if it is open
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // The largest piece that received is raised with (the size of the reader's buffer).
    static constexpr std::size_t kMaxPiece = 4096;

    // Events. Set them before the first operation and leave them while a port is open.
    std::function<void(const std::string& name)> portFound;  // on the thread of listPorts
    std::function<void(std::int32_t number)> openResult;     // on the thread of open
    std::function<void(const std::string& piece)> received;  // on the reader thread
    // The line has been quiet for the span given to reportQuiet since the last piece (or the
    // far end has gone, which leaves it quiet for good); on the reader thread, once after each
    // piece.
    std::function<void()> quiet;
    // Once, on the reader thread, after the last piece: the far end is gone (a hang-up, an
    // adapter unplugged, a driver that fails every read). Not raised by close.
    std::function<void()> lineGone;

    // Raises portFound for each port that listSerialPorts gives. No port is opened (an open
    // raises DTR and RTS, which resets many boards).
    void listPorts();
    // Opens the named port unless one is open already (then nothing happens and nothing is
    // raised). Raises exactly one openResult: a positive number once the port is open and its
    // reader runs, 0 otherwise (see lastFailure). On Linux the number is posixPortNumber(name).
    // A device that is no serial line (this program's own terminal, a console, /dev/null) is
    // refused before anything on it is changed.
    //
    // Received bytes come in pieces: after the first bytes of an arrival, reading goes on while
    // more arrive within SerialOptions::burstGap, and the burst is raised as one piece; at once
    // when it holds exactly the length given to expectAnswer, and never before it does while it
    // holds fewer. A piece holds at most kMaxPiece bytes: a longer burst comes as several pieces,
    // in order. Pieces are never empty. Once the far end is gone (hang-up, unplug) no more pieces
    // come, lineGone is raised, writes are dropped, and the port still counts as open until
    // close.
    void open(const std::string& name);
    // Wakes and joins the reader, discards unsent and unread bytes, puts back the line
    // settings found at open, releases the port.
    // Never call it from the reader thread (from a received handler): done anyway, it returns
    // at once and the device is released only when that handler returns.
    void close();
    // Writes all bytes, in order, with nothing added, in as few system calls as the system
    // allows; returns when the system has taken them, or after kWriteTimePerByte a byte plus
    // kWriteTimeFixed (serial/line.h), or
    // on failure, with the number of bytes the system took (0 when no port is open). Safe from
    // any thread; writes never interleave.
    std::size_t write(std::string_view bytes);
    // The length of the complete answer the owner waits for next, or 0 for none. Once set, a
    // piece that reaches exactly this many bytes is raised at once, and a shorter one waits for
    // the rest of its answer however long the line is quiet in between (the owner bounds the
    // wait with its own time-out, and setting 0 lets the piece go). A longer arrival, and every
    // arrival while it is 0, is raised after the gap. Set it before the last byte of the
    // request leaves, or the answer may arrive before it counts. Safe from any thread, cheap;
    // applies to the open port and ends with it (a port opens with 0).
    void expectAnswer(std::size_t length);
    // Raise `quiet` once the line has been quiet for `span` after a piece (once after each
    // piece; 0: never), so that the owner can judge a reply of unknown length that an adapter
    // handed over in parts. The span counts as it is when the reader next waits: set it from
    // the received handler, and it applies to the quiet after that piece. Same threads and
    // lifetime as expectAnswer (a port opens with 0).
    void reportQuiet(std::chrono::milliseconds span);
    // Discards what has been received and not yet raised: bytes the system holds unread, and a
    // piece that began before this call. Safe from any thread.
    void discardInput();
    // Stops output for as long as the port stays open: abandons a write in progress, discards
    // what the system still holds unsent, and drops every later write. Returns once no write is
    // under way. Safe from any thread but the one of a write in progress.
    void stopOutput();
    // Waits until the system holds none of the port's output unsent: the driver's output
    // queue is empty (TIOCOUTQ; on Windows ClearCommError's cbOutQue) and, where the driver
    // tells, the transmitter too. True once it is; false when `bound` passes first, output is
    // stopped, the port is closed or gone, or the system cannot tell (and when no port is
    // open). Unlike tcdrain it returns on a line that takes nothing. Safe from any thread; no
    // write runs meanwhile.
    bool drainOutput(std::chrono::nanoseconds bound);
    // How many bytes of the answer announced with expectAnswer the reader holds right now
    // while it waits for the rest; 0 when none, or no answer is announced.
    std::size_t answerBytesHeld() const;

    bool isOpen() const;
    // The open port's line as its driver reads it back; zeros while no port is open.
    LineFacts lineFacts() const;
    // Why the last open gave 0 (SerialError::None after a successful open).
    SerialFailure lastFailure() const;

  private:
    struct Impl;
    std::shared_ptr<serial_detail::OpenPort> openPort() const;  // null while closed
    std::unique_ptr<Impl> impl_;
};

// Why the named port cannot be used, as far as the system tells without opening it (a bad
// name, no such device, a link the user may not follow, a device that is no serial line, this
// program's own terminal or a console); SerialError::None when nothing tells against it, and
// then only the open can say (a port held by another program, on Windows an absent one).
SerialFailure judgePort(const std::string& name, const SerialOptions& options = {});

// The ports that are present, free and usable right now (judged without opening them), in
// natural order, named as the system names them (/dev/ttyUSB0), then the extra ports of the
// options that pass the same test. On Linux a port this user may not both read and write, and
// a port that is an active console of the system, is left out.
std::vector<std::string> listSerialPorts(const SerialOptions& options = {});

// Which device a port name leads to, judged without opening it: the same number for every name
// of one device (a link, /dev/serial/by-id/..., by-path, COM3 and com3), another for another
// device; 0 when the name leads to no device. The one rule for it: the listing, the named ports
// and --wait's looking again all use it. On Linux a device is its number and its node, so that
// a pseudo-terminal in another devpts (a container's) and a node made again (an adapter plugged
// in again as the same ttyUSB0) are other devices; on Windows it is the device the COM name
// maps to.
std::uint64_t deviceOf(const std::string& name);
// The names, in order, less every name that leads to a device an earlier name leads to: one
// device is one port however many names it is given by. A name that leads to no device stays.
std::vector<std::string> distinctPorts(const std::vector<std::string>& names);

// Why the system's reports of ports coming and going are not followed (the texts are the
// front end's).
struct PortWatchFailure {
    enum class Why {
        None,             // they are followed
        NoUdev,           // Linux: udev is not available
        NoUdevReports,    // Linux: udev's reports cannot be received
        NoSystemReports,  // Windows: the configuration manager's reports are not available
        System,           // a resource the watch needs could not be had: message says which
    };
    Why why = Why::None;
    std::string message;  // Why::System: the system's text
};

// Notices that serial ports come and go as the system reports it and calls `changed` then, on a
// thread that is not the owner's (the watch's own on Linux, the system's on Windows): on Linux
// udev's "tty" events (USB adapters) and inotify on the folders of the ports it follows
// (pseudo-terminals in /dev/pts, links to ports); on Windows the system's reports of devices
// arriving and leaving. A device that leaves and at once comes back under the same name is
// still seen to have left (departures). Where the system reports nothing, the owner has to look
// at the ports again now and then.
class PortChanges {
  public:
    explicit PortChanges(std::function<void()> changed);
    ~PortChanges();  // returns once `changed` runs no more
    PortChanges(const PortChanges&) = delete;
    PortChanges& operator=(const PortChanges&) = delete;
    // Why::None while the system's reports are followed; else why not (looking again still
    // works).
    const PortWatchFailure& failure() const;
    // How many times the device behind the port has been reported gone so far; the port is
    // followed from its first call on. Every report the system has queued is counted first.
    std::uint64_t departures(const std::string& port);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The group a user should join to be allowed to use the port: the group that owns its node, when
// that group may read and write it and is a group for serial ports (dialout, uucp). Empty when
// joining a group would not help or is no safe advice; then an administrator has to grant
// access (a udev rule). Always empty on Windows.
std::string serialGroupOf(const std::string& port);

// What a port is, as far as the system tells without opening it. The texts come from the
// device (an adapter names its own maker): untrusted, shown as plain text only. Empty when
// unknown.
struct PortDescription {
    std::string name;          // as listSerialPorts names it
    std::string manufacturer;  // the adapter's maker
    std::string product;       // its model
    std::string serialNumber;  // its serial number
    std::string location;      // its USB path: Linux bus-port.port (1-1.4), Windows the hub
                               // and port the system names (Port_#0002.Hub_#0004)
    std::string description;   // Windows: the system's friendly name for the port
    // Other names of the same device that do not change between plug-ins (Linux:
    // /dev/serial/by-id/..., /dev/serial/by-path/...), each good for opening it.
    std::vector<std::string> stableNames{};
};

// The ports listSerialPorts gives, in its order, each with what the system tells about it.
std::vector<PortDescription> describeSerialPorts(const SerialOptions& options = {});

// The system's text for an error number (errno on Linux, GetLastError() on Windows), in UTF-8,
// without a trailing line end.
std::string systemErrorText(int error);
// The same in English whatever the user's language, for output meant for programs; "system
// error N" when the system has no English text for it.
std::string systemErrorTextInEnglish(int error);

// True when the named port is the simulated device's kind of line, judged without opening it:
// on Linux a pseudo-terminal (the slave side of a UNIX98 pseudo-terminal, character major 136
// to 143; symbolic links are followed). False for every other name, and for a name that leads
// nowhere. A build that carries the placeholder image writes only to such ports.
bool isSimulatedPort(const std::string& name);

// What sort of line a port is, judged without opening it, for advice that fits it (who else may
// hold it, for example). Unknown where the system does not tell (always on Windows).
enum class PortKind {
    Unknown,
    Uart,            // a serial port of the machine itself (a 16550 on the board or a card)
    Usb,             // a USB serial adapter or a USB modem-class line (ttyUSB, ttyACM)
    PseudoTerminal,  // the slave side of a pseudo-terminal (a simulated device, a bridge)
};
// sysfsRoot: where the system's device tree is (a test hands it a fake tree).
PortKind portKindOf(const std::string& name, const std::string& sysfsRoot = "/sys");

// Port-name rules. On Linux a port is an absolute path under /dev with no ".." component;
// the number is positive for a valid name and 0 otherwise. For a valid name the number is the
// value of its trailing decimal digits plus one, clamped to 1..255, or 1 when the name ends in
// no digit: /dev/ttyUSB0 gives 1, /dev/ttyS4 gives 5, /dev/pts/7 gives 8, /dev/ttyACM gives 1,
// /dev/pts/300 gives 255.
std::int32_t posixPortNumber(std::string_view name);
// The rules for COM names (COM1 to COM255, at most 6 characters, "COM" in any letter case,
// digits counted up to the first other character): the port number, or 0.
std::int32_t comPortNumber(std::string_view name);

}  // namespace qv
