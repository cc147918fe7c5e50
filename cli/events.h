// What a run tells, in one vocabulary from the session to every sink: the facts of one port's
// run, of a run over many ports, and the events that carry them. The Flasher raises a port's
// events from its session, the Batch adds the beginning and end of each port and the run's
// summary, the Output hands them on unchanged to the sinks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/exit_code.h"
#include "serial/serial.h"
#include "session/session.h"

namespace qv::flash {

using Clock = std::chrono::steady_clock;

// What the session tells of the device and of a failure.
using DeviceInfo = DeviceIdentity;
using qv::FailureKind;
using qv::UploadFailure;

// What became of one port's run.
struct FlashResult {
    ExitCode code = ExitCode::Internal;
    std::string port;
    std::chrono::milliseconds identifyTimeout{};  // as the run was given it
    SerialFailure openFailure;                    // PortNotOpened
    std::optional<DeviceInfo> device;             // set once identified
    bool identifyOnly = false;                    // Success: identified, nothing written
    std::string imageModel;                       // OtherModel: the model the image is for
    std::string lastUnrecognised;                 // NoDevice: the last reply that named no device
    int unrecognisedReplies = 0;
    // NoDevice after the identification: the line did not go quiet before the first page.
    bool lineNotQuiet = false;
    bool lineGone = false;                 // NoDevice: the line went away before a device answered
    bool uploadBegan = false;              // bytes of the image went to the device
    std::optional<UploadFailure> failure;  // UploadFailed, NotStarted
    std::string finalAnswerHex;            // Success after an upload
    Clock::duration uploadTime{};          // Success after an upload: from start to "PUSK"
};

struct PortOutcome {
    FlashResult result;
    PortVerdict verdict = PortVerdict::Failed;
};

struct BatchSummary {
    // In the order the runs ended. Under --wait, which runs for days, only the ports that were
    // not written or identified (those the summary lists): the others are counted in
    // writtenUnlisted and identifiedUnlisted.
    std::vector<PortOutcome> ports;
    int writtenUnlisted = 0;
    int identifiedUnlisted = 0;
    int written = 0;
    int identified = 0;
    int failed = 0;
    int skipped = 0;
    Clock::duration elapsed{};
    bool interrupted = false;  // Ctrl+C or a request to terminate ended the run
    bool hungUp = false;       // the terminal went away: no new device was begun after it
    ExitCode code = ExitCode::NoDevice;
};

namespace event {
// Of one port's session, raised by the Flasher:
struct Opened {};
struct Line {  // the line as its driver reads it back (raised with FlashOptions::wire)
    LineFacts facts;
};
struct Identified {
    DeviceInfo device;
};
// The reply to "VERS" named no supported device (more replies may still follow); the whole reply.
struct NotRecognised {
    std::string piece;
};
struct UploadStarted {};
// pages: 1 to 1015 as the device acknowledges pages; elapsed since the upload started.
struct Progress {
    std::int32_t pages;
    Clock::duration elapsed;
};
struct Finished {  // "PUSK" has left
    std::string answerHex;
    Clock::duration elapsed;
};
struct Failed {
    UploadFailure failure;
};
// Bytes on the wire (raised with FlashOptions::wire): '>' written, once the system has taken
// them; '<' received, on arrival, before the units see them; merge: one byte written, which may
// share a line with the bytes written just before it.
struct Wire {
    char direction;
    std::string bytes;
    Clock::time_point when;
    bool merge;
};
// A write the system did not take whole: it took `taken` of `size` bytes.
struct WriteCut {
    std::size_t taken;
    std::size_t size;
    Clock::time_point when;
};
// Of one port, raised by the Batch:
struct Started {};  // the port's session begins
struct Ended {
    PortOutcome outcome;
};
struct Left {};  // --wait: the port's device has gone
// Of the output itself: trace lines it dropped.
struct TraceDropped {
    std::size_t lines;
};
// Of the whole run (no port):
struct Note {
    std::string text;
};
struct Waiting {
    int count;  // --wait's status line: the devices to do (0: no limit)
};
struct Summary {
    BatchSummary summary;
};
}  // namespace event

using Event = std::variant<event::Started, event::Opened, event::Identified, event::NotRecognised,
                           event::UploadStarted, event::Progress, event::Finished, event::Failed,
                           event::Wire, event::WriteCut, event::TraceDropped, event::Ended,
                           event::Left, event::Note, event::Waiting, event::Summary, event::Line>;

// Where one port's events go. Calls come from the calling thread, the serial reader thread and
// the upload's tick thread, never two at once from the same source; a receiver that shares state
// between its calls locks it. Calls must return quickly: they run inside the upload.
using PortEvents = std::function<void(Event)>;
// Where a run's events go, each under its port's name (empty: of the whole run).
using RunEvents = std::function<void(const std::string& port, Event)>;

}  // namespace qv::flash
