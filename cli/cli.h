// The headless flasher: the window's session (the same serial port, identification unit and
// upload sequencer, wired once) with a terminal (or a program) instead of a window. The flasher
// reports what happens to an observer; the front end quorvalinda-flash and the upload benchmark
// are two such observers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_value.h"
#include "core/tick_timer.h"
#include "resources/resources.h"
#include "serial/serial.h"
#include "session/session.h"

namespace qv::flash {

using Clock = std::chrono::steady_clock;

// The exit codes of quorvalinda-flash: one list, shown in --help.
enum class ExitCode : int {
    Success = 0,        // the device was identified and, unless --identify-only, written
    Internal = 1,       // the flasher itself could not run (out of resources)
    Usage = 2,          // bad command line
    PortNotOpened = 3,  // the port could not be opened
    NoDevice = 4,       // no supported device answered on the port
    UploadFailed = 5,   // the device gave a wrong answer or stopped answering
    // A build with the placeholder image refused a port that is no simulated device; the port
    // was not opened.
    PlaceholderImage = 6,
    Interrupted = 130,  // SIGINT or SIGTERM: the port was closed and the run abandoned
};

struct ExitCodeInfo {
    ExitCode code;
    std::string_view name;     // the word used in --json output
    std::string_view meaning;  // one line for --help
};

// Every exit code, in the order of the enumeration.
std::span<const ExitCodeInfo> exitCodes();
const ExitCodeInfo& exitCodeInfo(ExitCode code);

// What the identification unit made of the device's reply. All texts are the device's own
// bytes (Windows-1251, untrusted): convert and escape them before showing them.
struct DeviceInfo {
    std::string deviceText;  // "Устройство: %1   Текущая версия ПО: %2" as the unit built it
    std::string word;     // the identification word, letter case as received
    std::string model;    // word 1 of the reply
    std::string version;  // word 2 of the reply
};

enum class FailureKind {
    Mismatch,  // an answer that is neither the page acknowledgement nor the final answer
    TimeOut,   // three ticks without any answer
};

struct UploadFailure {
    FailureKind kind = FailureKind::TimeOut;
    std::string answerHex;  // the mismatching piece in hex form (Mismatch only)
    std::int32_t pagesAcknowledged = 0;
    std::string expectedCrc;   // the running CRC text the device should have sent back
    bool beforeStart = false;  // the piece came after the reply to "VERS", before any page
};

// The events of one run. Calls come from the calling thread, the serial reader thread and the
// upload's tick thread, never two at once from the same source; an observer that shares state
// between its calls locks it. Calls must return quickly: they run inside the upload.
class FlashObserver {
  public:
    virtual ~FlashObserver() = default;
    virtual void portOpened(const std::string& /*port*/) {}
    virtual void identified(const DeviceInfo& /*device*/) {}
    // The reply to "VERS" named no supported device (more replies may still follow).
    virtual void notRecognised(const std::string& /*piece*/) {}
    virtual void uploadStarted(Clock::time_point /*when*/) {}
    // pagesAcknowledged: 1 to 1015 as the device acknowledges pages.
    virtual void progress(std::int32_t /*pagesAcknowledged*/) {}
    // Every piece the port delivered, stamped on arrival, before the units see it.
    virtual void pieceReceived(const std::string& /*bytes*/, Clock::time_point /*when*/) {}
    // Every write: the bytes the system took, stamped once it has taken them.
    virtual void bytesWritten(const std::string& /*bytes*/, Clock::time_point /*when*/) {}
    // A write the system did not take whole (failed, timed out, stopped, or the port closed).
    virtual void writeCut(std::size_t /*taken*/, std::size_t /*size*/, Clock::time_point /*when*/) {
    }
    virtual void finished(const std::string& /*finalAnswerHex*/, Clock::time_point /*when*/) {}
    virtual void failed(const UploadFailure& /*failure*/) {}
};

struct FlashOptions {
    // How long to wait for a recognised reply to "VERS" (the window waits for ever).
    std::chrono::milliseconds identifyTimeout{3000};
    bool identifyOnly = false;
    // Raised when the run is to be abandoned (Ctrl+C, a request to terminate), or none.
    const Interruption* interruption = nullptr;
    SerialOptions serial;
};

struct FlashResult {
    ExitCode code = ExitCode::Internal;
    std::string port;
    std::chrono::milliseconds identifyTimeout{};  // as the run was given it
    SerialFailure openFailure;                    // PortNotOpened
    std::optional<DeviceInfo> device;             // set once identified
    std::string lastUnrecognised;                 // NoDevice: the last reply that named no device
    int unrecognisedReplies = 0;
    std::optional<UploadFailure> failure;  // UploadFailed
    std::string finalAnswerHex;            // Success after an upload
    Clock::time_point uploadStart{};
    Clock::time_point uploadEnd{};
};

// One run of the flasher: open, identify, write, as the window does it. A Flasher is good for
// one run, as the window is: its units are never reset.
class Flasher {
  public:
    explicit Flasher(FlashObserver& observer, FlashOptions options = {},
                     std::unique_ptr<TickSource> ticks = std::make_unique<TickTimer>(),
                     std::span<const std::uint8_t> image = embeddedImage());
    ~Flasher();
    Flasher(const Flasher&) = delete;
    Flasher& operator=(const Flasher&) = delete;

    // Identifies the device on the port and (unless identifyOnly) writes the image. Returns once
    // the outcome is known; the port is closed by then.
    FlashResult run(const std::string& port);

  private:
    // What the reader and tick threads tell the calling thread.
    struct Shared {
        std::optional<DeviceInfo> device;
        std::string lastUnrecognised;
        int unrecognised = 0;
        std::optional<UploadFailure> failure;
        std::optional<std::string> finalAnswer;
        Clock::time_point finishedAt{};
    };

    class InterruptWatch;
    enum class Wait { Done, Deadline, Interrupted };

    void onDeviceFound(const DataValue& word);
    void onNoDevice(const DataValue& value);
    void onFailed(const DataValue& why);
    void onFinished(const DataValue& answer);
    // Waits until done() holds (checked under the lock), the deadline passes, or the run is
    // interrupted.
    template <class Done>
    Wait waitFor(Done done, std::optional<Clock::time_point> deadline);
    // From then on nothing is written and no received piece reaches the units.
    void stopSending() { session_.switchOff(); }
    // An interruption, seen on a thread of its own so that it counts at once even while the
    // calling thread waits in a write for a line that takes no bytes: nothing more is sent, and
    // closing the port wakes that write.
    void interrupt();

    FlashObserver& observer_;
    const FlashOptions options_;
    std::mutex mutex_;
    Shared shared_;
    Wakeup wakeup_;
    std::atomic<bool> interrupted_{false};
    bool portLive_ = false;  // under mutex_: the port has opened and its reader runs
    std::atomic<std::int32_t> pagesAcknowledged_{0};
    std::atomic<bool> started_{false};
    std::string lastReply_;  // the last piece that arrived (reader thread)
    std::string shownText_;  // what the window's deviceText would show (under mutex_)
    // Last, so that it goes first: its port and units run on other threads and call back here.
    Session session_;
};

// ---- many devices at once -------------------------------------------------------------------

// What became of one port in a run over many ports.
enum class PortVerdict {
    Written,  // identified and written (identified only, with --identify-only)
    Failed,   // a named port without a device, a failed upload, an interruption
    Skipped,  // a port found by looking (--all, --wait) that has no device to write
};

struct PortOutcome {
    FlashResult result;
    PortVerdict verdict = PortVerdict::Failed;
};

// The exit codes from the worst to the best: a run over many ports ends with the worst code any
// port ended with. A failed upload leaves a device's firmware incomplete, an interruption may;
// a port that did not open, an empty port and a refused port have had no image byte sent.
std::span<const ExitCode> exitCodeOrder();
// The worse of two codes by exitCodeOrder.
ExitCode worseExitCode(ExitCode a, ExitCode b);
// The verdict on one port's run: found marks a port found by looking (not named), where a port
// without a device is skipped instead of failed.
PortVerdict verdictOf(const FlashResult& result, bool found);

struct LineSummary {
    std::vector<PortOutcome> ports;  // in the order the runs ended
    int written = 0;
    int failed = 0;
    int skipped = 0;
    Clock::duration elapsed{};
    bool interrupted = false;  // Ctrl+C or a request to terminate ended the run
    ExitCode code = ExitCode::NoDevice;
};
// Counts the verdicts and chooses the run's exit code: the worst code of a failed port; else
// success when at least one device was written; else the worst code of a skipped port, the
// interruption, or NoDevice when no port was there at all.
void conclude(LineSummary& summary);

// What a run over many ports tells its front end. portStarted is called on the run's own
// thread before the port's session starts; the observer it returns gets that session's events
// (from the session's threads) and must live until the run ends. portEnded comes from the port's
// own thread, the rest from the run's thread.
class LineReporter {
  public:
    virtual ~LineReporter() = default;
    virtual FlashObserver& portStarted(const std::string& port) = 0;
    virtual void portEnded(const PortOutcome& outcome) = 0;
    // --wait: a port that was dealt with has gone (its device left); it may be written again.
    virtual void portLeft(const std::string& /*port*/) {}
    virtual void note(const std::string& /*text*/) {}  // something a person should know
    virtual void summary(const LineSummary& summary) = 0;
};

struct LineOptions {
    FlashOptions flash;              // for every port; the interruption ends the whole run
    std::vector<std::string> ports;  // named ports (--port); empty: every port listed
    bool wait = false;  // keep looking for new devices until interrupted or count is reached
    int count = 0;      // with wait: end once this many devices are done (0: no limit)
    std::chrono::milliseconds rescan{250};  // how often the ports are looked at again
    UploadGuard guard;
    // The ports present and free now; by default listSerialPorts(flash.serial).
    std::function<std::vector<std::string>()> listPorts;
    // Whether the port's node is there, and which device it is, without opening it (0: absent).
    // By default portIdentity.
    std::function<std::uint64_t(const std::string&)> identity;
    // The image every session sends.
    std::span<const std::uint8_t> image = embeddedImage();
};

class PortChanges;

// Many ports at once, each with a session of its own (its own port, units, tick timer and
// reader thread) on a thread of its own; they share nothing mutable but the reporter, which
// locks. A port's failure ends that port's session only; nothing more is sent to that port.
class Line {
  public:
    Line(LineReporter& reporter, LineOptions options);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    LineSummary run();

  private:
    struct Running;
    void start(const std::string& port, bool found);
    void reap(bool all);
    bool handled(const std::string& port) const;
    void forgetLeft();

    LineReporter& reporter_;
    LineOptions options_;
    Wakeup wakeup_;  // a session ended, or the system reported a change of ports
    std::mutex mutex_;
    std::vector<std::unique_ptr<Running>> running_;
    struct Dealt {
        std::string port;
        std::uint64_t identity = 0;
        std::uint64_t departures = 0;  // as counted when its session started
    };
    PortChanges* changes_ = nullptr;  // --wait: the system's reports, while run() runs
    std::uint64_t departuresOf(const std::string& port);
    std::vector<Dealt> dealt_;  // --wait: ports whose device has not left yet
    LineSummary summary_;
    int devicesDone_ = 0;  // identified devices whose run ended
};

// Which device a port's node is right now (its device number), judged without opening it; 0
// when the node is absent. Links are followed, so a link that names another node is another
// device.
std::uint64_t portIdentity(const std::string& port);

// Notices that serial ports come and go as the system reports it and wakes the given Wakeup
// then: on Linux udev's "tty" events (USB adapters) and inotify on the folders of the ports it
// follows (pseudo-terminals in /dev/pts, links to ports); on Windows the system's reports of
// devices arriving and leaving. A device that leaves and at once comes back under the same
// name is still seen to have left (departures). Where the system reports nothing, ports are
// found by looking again every LineOptions::rescan.
class PortChanges {
  public:
    explicit PortChanges(Wakeup& wakeup);
    ~PortChanges();
    PortChanges(const PortChanges&) = delete;
    PortChanges& operator=(const PortChanges&) = delete;
    // Empty while the system's reports are followed; else why not (looking again still works).
    const std::string& failure() const;
    // How many times the device behind the port has been reported gone so far; the port is
    // followed from its first call on. Every report the system has queued is counted first.
    std::uint64_t departures(const std::string& port);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- texts --------------------------------------------------------------------------------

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
OpenAdvice adviseOpenFailure(const std::string& port, const SerialFailure& failure);
std::string_view serialErrorName(SerialError error);

// One line about a failed upload, for a person; a long answer is shown by its first bytes.
std::string describeFailure(const UploadFailure& failure);

// ---- the system (cli/system_linux.cpp, cli/system_win32.cpp) ------------------------------

// The console the flasher writes to, made ready for the run and put back as it was afterwards
// (on Windows: UTF-8 output and escape sequences on a console window).
class Console {
  public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Whether standard output is a terminal that can show the progress bar, and its width.
    bool terminal() const;
    int columns() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The port a --port argument names, as the serial link takes it: on Windows "\\.\COM12" is
// COM12 (the device path the link makes of the name); elsewhere the argument as it is.
std::string portFromArgument(const std::string& argument);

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

// The firmware image's size in pages, for progress.
inline constexpr std::int32_t kPages =
    static_cast<std::int32_t>(kImageSize / UploadSequencer::kPageSize);

// ---- texts of a run over many ports (kept together so that they can be translated) ----------

// "written", "failed", "skipped" (also the word in --json).
std::string_view verdictName(PortVerdict verdict);
// One line on how a port's run ended, for a person: "written in 68.2 s", "no supported device:
// no reply within 3 s", "wrong answer to page 2 of 1016: ...".
std::string resultText(const FlashResult& result);
// What a person does about it; empty after a success.
std::string resultHint(const FlashResult& result);
// "Summary: 3 written, 1 failed, 1 skipped in 1:10"
std::string summaryText(const LineSummary& summary);
std::string identifyingText();                  // a port's state while it identifies
std::string writingText();                      // while it writes
std::string leftText();                         // --wait: its device has left
std::string waitingText(int done, int count);   // --wait: the status line (count 0: no limit)
std::string openedLine();                       // plain: the port opened
std::string startedLine();                      // plain: the upload began
std::string exitLine(ExitCode code);            // "exit code 5: upload failed: ..."
std::string noteLine(const std::string& text);  // "note: …"
std::string hintLine(const std::string& hint);  // "hint: …"
std::string udevUnavailableLine(const std::string& why);
// --list: the port's name on a line of its own, then what is known of it on indented lines:
// the adapter, its serial number and USB path on one; each stable name that also opens it on
// one of its own.
std::string portListing(const PortDescription& port);

}  // namespace qv::flash
