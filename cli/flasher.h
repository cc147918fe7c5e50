// One run of the flasher on one port: the window's session (the same serial port,
// identification unit and upload sequencer, wired once) with waits instead of a window. It
// reports what happens to an observer and never writes to the console itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/exit_code.h"
#include "core/data_value.h"
#include "core/tick_timer.h"
#include "resources/resources.h"
#include "serial/serial.h"
#include "session/session.h"

namespace qv::flash {

using Clock = std::chrono::steady_clock;

// The firmware image's size in pages, for progress.
inline constexpr std::int32_t kPages =
    static_cast<std::int32_t>(kImageSize / UploadSequencer::kPageSize);

// What the session tells of the device and of a failure.
using DeviceInfo = DeviceIdentity;
using qv::FailureKind;
using qv::UploadFailure;

// The events of one run. Calls come from the calling thread, the serial reader thread and the
// upload's tick thread, never two at once from the same source; an observer that shares state
// between its calls locks it. Calls must return quickly: they run inside the upload.
class FlashObserver {
  public:
    virtual ~FlashObserver() = default;
    virtual void portOpened(const std::string& /*port*/) {}
    // Right after portOpened: the line as the port's driver reads it back.
    virtual void lineSettings(const LineFacts& /*line*/) {}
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
    // The device model the image is for. A device that names another (word 1 of its reply) is
    // not written, unless anyModel: only "VERS" goes to it.
    std::string imageModel = kImageModel;
    bool anyModel = false;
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
    std::string imageModel;                       // OtherModel: the model the image is for
    std::string lastUnrecognised;                 // NoDevice: the last reply that named no device
    int unrecognisedReplies = 0;
    // NoDevice after the identification: the line did not go quiet before the first page.
    bool lineNotQuiet = false;
    bool lineGone = false;                 // NoDevice: the line went away before a device answered
    std::optional<UploadFailure> failure;  // UploadFailed
    std::string finalAnswerHex;            // Success after an upload
    Clock::time_point uploadStart{};
    Clock::time_point uploadEnd{};
};

// Whether the model a device names (word 1 of its reply, untrusted bytes) is the image's:
// letter case (ASCII) and one line ending at its end (CR LF, LF or CR) do not count.
bool sameModel(std::string_view deviceModel, std::string_view imageModel);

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
        bool lineGone = false;
        std::optional<UploadFailure> failure;
        std::optional<std::string> finalAnswer;
        Clock::time_point finishedAt{};
    };

    enum class Wait { Done, Deadline, Interrupted };

    void onDeviceFound(const DeviceIdentity& device);
    void onNoDevice(const DataValue& value);
    void onFailed(const UploadFailure& failure);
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
    std::string lastReply_;  // the last reply gathered, whole (reader thread)
    // Last, so that it goes first: its port and units run on other threads and call back here.
    Session session_;
};

}  // namespace qv::flash
