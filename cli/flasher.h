// One run of the flasher on one port: the window's session (the same serial port,
// identification unit and upload sequencer, wired once) with waits instead of a window. It
// raises what happens as events and never writes to the console itself.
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

#include "cli/events.h"
#include "core/data_value.h"
#include "core/tick_timer.h"
#include "resources/resources.h"
#include "serial/serial.h"
#include "session/session.h"

namespace qv::flash {

// The firmware image's size in pages, for progress.
inline constexpr std::int32_t kPages =
    static_cast<std::int32_t>(kImageSize / UploadSequencer::kPageSize);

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
    // Raise the line's facts and every byte on the wire (Line, Wire, WriteCut): for --trace.
    bool wire = false;
};

// Whether the model a device names (word 1 of its reply, untrusted bytes) is the image's:
// letter case (ASCII) and one line ending at its end (CR LF, LF or CR) do not count.
bool sameModel(std::string_view deviceModel, std::string_view imageModel);

// One run of the flasher: open, identify, write, as the window does it. A Flasher is good for
// one run, as the window is: its units are never reset.
class Flasher {
  public:
    // events: where the run's events go (none: nowhere).
    explicit Flasher(PortEvents events, FlashOptions options = {},
                     std::unique_ptr<TickSource> ticks = std::make_unique<TickTimer>(),
                     std::span<const std::uint8_t> image = embeddedImage());
    ~Flasher();
    Flasher(const Flasher&) = delete;
    Flasher& operator=(const Flasher&) = delete;

    // Identifies the device on the port and (unless identifyOnly) writes the image. Returns once
    // the outcome is known; the port is closed by then.
    FlashResult run(const std::string& port);

  private:
    enum class Wait { Done, Deadline, Interrupted };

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

    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mutex_);
        return f();
    }
    void raise(Event event) {
        if (events_) events_(std::move(event));
    }

    const PortEvents events_;
    const FlashOptions options_;
    std::mutex mutex_;
    FlashResult result_;     // under mutex_: what the reader and tick threads have told so far
    bool answered_ = false;  // under mutex_: the final answer came and "PUSK" left
    Clock::time_point uploadStart_{};  // under mutex_
    Wakeup wakeup_;
    std::atomic<bool> interrupted_{false};
    bool portLive_ = false;  // under mutex_: the port has opened and its reader runs
    std::string lastReply_;  // the last reply gathered, whole (reader thread)
    // Last, so that it goes first: its port and units run on other threads and call back here.
    Session session_;
};

}  // namespace qv::flash
