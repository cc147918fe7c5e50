// The exit codes of quorvalinda-flash: one table of code, name, meaning and rank, shown in
// --help and README, used by every run.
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

}  // namespace qv::flash
