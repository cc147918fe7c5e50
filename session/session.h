// The session: one serial port, the identification unit and the upload sequencer, wired once
// for every front end. A choice of port closes the port, remembers the name and starts the
// identification; the identification opens the remembered name and judges the replies; every
// received piece goes to the identification until a device is identified, then, once an upload
// has started, to the upload sequencer, whose bytes go to the port. The front ends (the
// window's routes, the flasher) hear what happens through Events and add their own screens or
// waits on top.
//
// Real lines: a USB adapter hands what the device sends to the host at each tick of its latency
// timer, so one reply can arrive in parts a tick apart, and a device may echo "VERS" first. The
// reply to "VERS" is gathered from the arrivals by the rule of session/reply.h and judged once
// whole; a page's answer, whose length is known, is judged when whole (the sequencer's time-out
// bounds the wait). Bytes that arrive between the identification and the start of the upload
// are nobody's answer: the start waits until the line has been quiet (kSettleQuiet, at most
// kSettleLimit) and discards them. The bytes the sequencer sends during one handling (a page)
// go to the port in one write.
//
// A device counts as written only once "PUSK" has left: the system took all of it and the
// driver's output queue emptied within kStartCommandDrain. A line that takes nothing (a device
// that stops reading after its final answer, a full adapter, a device gone) holds it in one or
// the other, and the upload then ends as not started instead of finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "core/data_value.h"
#include "core/guarded.h"
#include "core/tick_timer.h"
#include "identify/identify.h"
#include "resources/resources.h"
#include "serial/serial.h"
#include "session/facts.h"
#include "session/reply.h"
#include "session/wakeup.h"
#include "upload/upload.h"

namespace qv {

// How long the driver's output queue is given to empty once the system has taken "PUSK": its
// four characters' time on the line, and 200 ms for a USB adapter's round trip and a busy host.
inline constexpr std::chrono::nanoseconds kStartCommandDrain =
    4 * kCharacterTime + std::chrono::milliseconds(200);

// Which ports an upload may go to, the same for every front end. A build that carries the
// placeholder image writes only to the simulated device, so that a real device never receives
// the placeholder and starts it.
struct UploadGuard {
    bool placeholderImage = embeddedImageIsPlaceholder();
    // Whether a port is the simulated device's kind of line (serial's judgement by default).
    std::function<bool(const std::string& port)> simulatedPort = isSimulatedPort;

    bool allows(const std::string& port) const { return !placeholderImage || simulatedPort(port); }
};

class Session {
  public:
    using Handler = std::function<void(const DataValue&)>;

    // What the front end hears. Set them before switching delivery on and leave them then.
    // Except for pieceArrived, every event is dropped while delivery is off.
    struct Events {
        std::function<void(const std::string& name)> portFound;  // on the thread of listPorts
        // The open's result (a port number, or 0), before the identification judges it.
        std::function<void(std::int32_t number)> portOpened;
        // Every piece the port delivered, on the reader thread, before anything else sees it,
        // whether delivery is on or not.
        std::function<void(const std::string& piece)> pieceArrived;
        // The reply to "VERS" as gathered, all that came (an echo too), on the reader thread,
        // right before the identification judges it.
        std::function<void(const std::string& reply)> replyGathered;
        // Every write: the bytes the port took, once it has taken them.
        std::function<void(const std::string& bytes)> written;
        // A write the port did not take whole (failed, timed out, stopped, or the port closed):
        // how many bytes it took of how many.
        std::function<void(std::size_t taken, std::size_t size)> writeCut;
        // The identification unit's outputs.
        Handler showText;     // the device text or the not-found text (Windows-1251)
        Handler noDevice;     // null (the port did not open), the whole piece, or word 0
        Handler deviceFound;  // word 0 exactly as received
        // The upload sequencer's outputs.
        Handler progress;  // the page counter after an acknowledgement
        Handler finished;  // the hex form of the final answer, once "PUSK" has left
        Handler failed;    // the hex form of a mismatching piece, or 3 after silence
        // The final answer came but "PUSK" did not leave: the device holds the whole image and
        // was not started. The hex form of the final answer.
        Handler notStarted;
        Handler crcText;  // the running CRC text, after the session stored it
        // The same moments with what the session knows then: right after deviceFound, and
        // right before failed and notStarted.
        std::function<void(const DeviceIdentity&)> identified;
        std::function<void(const UploadFailure&)> uploadFailed;
        // The port's line went away (hang-up, unplug), on the reader thread: raised after an
        // upload under way has failed for it, and also when none is (an identification that
        // waits for its reply need not wait any longer).
        std::function<void()> lineGone;
    };

    // ticks: the upload sequencer's 1000 ms tick; serial: how the port is found and read;
    // image: what an upload sends. Delivery starts switched off.
    explicit Session(std::unique_ptr<TickSource> ticks, SerialOptions serial = {},
                     std::span<const std::uint8_t> image = embeddedImage());
    // Switches delivery off, then destroys the port (joining its reader) before the upload
    // sequencer (joining its timer) and the identification unit.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Events events;

    // Event delivery: one switch. While it is off nothing is written, no piece reaches the
    // units and no event but pieceArrived is raised.
    void switchOn() { on_->store(true); }
    void switchOff() { on_->store(false); }
    bool on() const { return on_->load(); }
    // The switch itself, for work that may outlive the session (a change posted to a window).
    std::shared_ptr<const std::atomic<bool>> onSwitch() const { return on_; }

    // Raises portFound for every port that is present and free.
    void listPorts();
    // A choice of port: close the port, remember the name, start the identification (which
    // opens the remembered name and, once it is open, writes "VERS").
    void choosePort(const DataValue& choice);
    // Begins (or continues) the upload: the first page goes out within the call. The first
    // start after an identification first waits until the line has been quiet for
    // kSettleQuiet since the identification and since anything that came after it, for at most
    // kSettleLimit, and discards what has been received so far. False, with nothing sent, when
    // the line did not go quiet in time, or the session was switched off or closed meanwhile.
    bool startUpload(const DataValue& click = DataValue(0));
    // The same wait on its own, for a front end that reports the start of the upload only once
    // the line is quiet: true at once once an upload has started.
    bool awaitQuietLine();
    // Closes the port (and ends a start's wait for a quiet line). Never from the reader thread.
    void close();
    // Stops for good, at once: delivery off, and the port's output stopped (a write waiting for
    // the line is abandoned, what the system holds unsent is discarded). The port stays open
    // until close. Safe from any thread but the reader's and one that is writing.
    void stopSending();

    // The stored values and the parts, for those who watch the session work.
    DataValue portNameMemory() const { return portNameMemory_; }  // the choosing thread only
    std::string crcText() const { return crcText_.get(); }
    const SerialPort& port() const { return *port_; }
    const IdentificationUnit& identification() const { return *identification_; }

  private:
    void openResult(std::int32_t number);
    void received(const std::string& piece);  // the receive router, on the reader thread
    // The line has been quiet as long as the gathered reply needs (reader thread).
    void replyQuiet();
    void noteLineBusy();  // the line was last busy now: identified, or a piece after it
    // Writes the bytes; how many the port took.
    std::size_t write(const std::string& bytes);
    // Writes "PUSK" and tells whether it left: taken whole, and the output queue emptied.
    void sendStartCommand(const std::string& bytes);
    void finished(const DataValue& answer);
    void lineGone();  // on the reader thread
    // The sequencer's bytes: gathered during a handling, written when it returns.
    void queuePageBytes(const std::string& bytes);
    void writePage();
    void stopPageOutput();
    void storeCrc(const DataValue& text);
    void raise(const Handler& handler, const DataValue& value) const;
    // Tells the port how long the device's complete answer to the page about to go out is, so
    // that the answer is delivered the moment its last byte arrives (0: none is awaited).
    void expectPageAnswer();

    // Shared with work that may outlive the session.
    const std::shared_ptr<std::atomic<bool>> on_;
    // The stored values come first so that they outlive everything that runs on other threads.
    // The running CRC text: written through CrcText, read through CrcSource, from the thread
    // that starts the upload during Start and from the reader thread afterwards.
    Guarded<std::string> crcText_{"FFFF"};
    DataValue portNameMemory_;  // the last port chosen; null until the first choice
    const std::size_t imageSize_;
    // Acknowledged pages, for the length of the next answer and a failure's facts: counted
    // under the sequencer's state lock.
    std::atomic<std::size_t> pagesAcknowledged_{0};
    const DataValue finalCommand_{std::string(PageTransfer::kFinalCommand)};
    // How "PUSK" fared: written by the sequencer's Send and read by its Finished right after,
    // both within one handling under the sequencer's state lock.
    std::size_t startTaken_ = 0;
    bool startLeft_ = false;
    // Whether received pieces go to the sequencer: set by the first start after a port choice.
    std::atomic<bool> uploading_{false};
    // Set when the open port's line went away; cleared by the next choice of port.
    std::atomic<bool> lineGone_{false};
    // The bytes of the page being built; cleared and closed for good by a failure.
    std::mutex pageMutex_;
    std::string page_;
    bool pageClosed_ = false;
    // Keeps the pages' writes in the order they were built; guards pageOut_, the page being
    // written (two buffers swapped, so that no page allocates after the first).
    std::mutex pageWriteMutex_;
    std::string pageOut_;
    // For the facts: the last text shown (the reader thread).
    Guarded<std::string> shownText_{""};
    // The reply to "VERS" being gathered: the reader thread, and a choice of port while no
    // port is open.
    ReplyGathering gathering_{IdentificationUnit::kCommand,
                              IdentificationUnit::kIdentificationWord};
    // Since when the line has been quiet after the identification (steady clock, reader thread
    // to the starting thread), and the starting thread's wait for it.
    std::atomic<std::chrono::steady_clock::rep> quietSince_{0};
    Wakeup settled_;

    // In creation order; destroyed in the reverse order, the port (joining its reader) before
    // the upload sequencer (joining its timer) and the identification unit.
    std::unique_ptr<IdentificationUnit> identification_;
    std::unique_ptr<UploadSequencer> sequencer_;
    std::unique_ptr<SerialPort> port_;
};

}  // namespace qv
