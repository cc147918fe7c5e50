// The exit codes of quorvalinda-flash (one table of code, name, meaning and rank, shown in
// --help and README), and how a port's run can end: one table of outcome, exit code, verdict,
// words and hint, which every output looks up.
#pragma once

#include <span>
#include <string_view>

namespace qv::flash {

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
    // Every page was confirmed, but the start command did not leave the computer: the device
    // holds the whole image and was not started.
    NotStarted = 7,
    // The device is another model than the image is for (and --any-model was not given): only
    // "VERS" was sent.
    OtherModel = 8,
    // The terminal went away (SIGHUP): the uploads in progress were finished, no new one began.
    HungUp = 129,
    // Ctrl+C, SIGINT, SIGTERM or SIGQUIT: the port was closed and the run abandoned.
    Interrupted = 130,
};

struct ExitCodeInfo {
    ExitCode code;
    std::string_view name;     // the word used in --json output
    std::string_view meaning;  // one line for --help (translated where shown)
    // A run over many ports ends with the worst code of a port: 0 is the worst. A failed upload
    // leaves a device's firmware incomplete, a device not started holds it whole but waits, an
    // interruption may leave it incomplete; a port that did not open, an empty port, a device
    // of another model and a refused port have had no image byte sent.
    int rank;
};

// Every exit code, in the order of the enumeration.
std::span<const ExitCodeInfo> exitCodes();
const ExitCodeInfo& exitCodeInfo(ExitCode code);
// The worse of two codes by rank.
ExitCode worseExitCode(ExitCode a, ExitCode b);

// What became of one port.
enum class PortVerdict {
    Written,     // identified and written
    Identified,  // identified, nothing written (--identify-only)
    Failed,      // a named port without a device, a failed upload, an interruption
    Skipped,     // a port found by looking (--all, --wait) that has no device to write
};

struct VerdictInfo {
    PortVerdict verdict;
    std::string_view word;  // N_: in --json as it is, translated for a person
    bool done;              // the port's device was dealt with as asked
};
const VerdictInfo& verdictInfo(PortVerdict verdict);

// How one port's run ended, finer than its exit code.
enum class Outcome {
    Written,
    Identified,
    PortNotOpened,
    NoReply,        // nothing answered "VERS" in time
    NotRecognised,  // the reply named no supported device
    LineGone,       // the line went away before any reply
    LineNotQuiet,   // the device kept talking after its reply: no page was sent
    UploadFailed,
    NotStarted,
    Interrupted,
    InterruptedMidUpload,  // the device's firmware is left incomplete
    OtherModel,
    PlaceholderImage,
    Internal,
};

struct OutcomeInfo {
    Outcome outcome;
    ExitCode code;
    PortVerdict named;  // the verdict on a port named on the command line
    PortVerdict found;  // on a port found by looking (--all, --wait)
    bool hintInJson;    // --json's "result" carries the hint
    // N_: one line for a person; {} stand for the run's facts. Empty: the failure's own words
    // (why the port did not open, why the upload failed).
    std::string_view message;
    std::string_view hint;  // N_: what a person does about it; empty: nothing (or the failure's)
    // N_: the last line a run on one port shows a person, {} the message; on standard error
    // unless the verdict is done.
    std::string_view closing;
};
// Every outcome, in the order of the enumeration.
std::span<const OutcomeInfo> outcomes();
const OutcomeInfo& outcomeInfo(Outcome outcome);

}  // namespace qv::flash
