// Cases of the flasher against a misbehaving simulated device, shared by the Linux flasher's
// tests and the Windows flasher's (under wine, on COM ports): the same device, the same verdict.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "cli/exit_code.h"
#include "sim/sim.h"

namespace qv::test {

struct FailureCase {
    const char* name;
    sim::Fault fault;
    int faultPage;
    flash::ExitCode code;
    std::string message;           // part of standard error
    std::size_t bytesAtTheDevice;  // image bytes the device has received in the end
    std::chrono::milliseconds pause = std::chrono::milliseconds(200);  // the device's --pause-ms
    std::string reason;  // the --json "failed" event's; none: no such event
    int page = 0;        // and the page it names
};

inline void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Run with "--reply-timeout 0.5": a device that answers at all answers "VERS" within
// milliseconds.
inline std::vector<FailureCase> failureCases() {
    using namespace std::chrono_literals;
    constexpr std::size_t kPage = 256;
    return {
        {"WrongCrc", sim::Fault::WrongCrc, 2, flash::ExitCode::UploadFailed,
         "error: wrong answer to page 2 of 1016", 2 * kPage, 200ms, "mismatch", 2},
        {"ExtraByte", sim::Fault::ExtraByte, 3, flash::ExitCode::UploadFailed,
         "wrong answer to page 3 of 1016", 3 * kPage, 200ms, "mismatch", 3},
        // Half an answer and then silence fails as silence does: the half waits for its rest,
        // and the text says that it came.
        {"SplitAnswer", sim::Fault::SplitAnswer, 2, flash::ExitCode::UploadFailed,
         "the device stopped answering: 1 of 2 answer bytes to page 2 of 1016 came within 3 s",
         2 * kPage, 4000ms, "time_out", 2},
        {"Noise", sim::Fault::Noise, 1, flash::ExitCode::UploadFailed,
         "wrong answer to page 1 of 1016", kPage, 200ms, "mismatch", 1},
        {"NoReply", sim::Fault::NoReply, 1, flash::ExitCode::NoDevice, "no reply within 0.5 s", 0,
         200ms, "", 0},
        // A CR LF every 80 ms after the reply: the line never goes quiet for the first page.
        {"Chatter", sim::Fault::Chatter, 1, flash::ExitCode::NoDevice,
         "no quiet line: the device kept sending after its reply", 0, 80ms, "", 0},
        // The cases in real time: three silent ticks of the one-second timer.
        {"Silence", sim::Fault::SilentFrom, 2, flash::ExitCode::UploadFailed,
         "the device stopped answering: no answer to page 2 of 1016", 2 * kPage, 200ms, "time_out",
         2},
        // A line that goes away fails at once, with its own words.
        {"HangUp", sim::Fault::HangUp, 1, flash::ExitCode::UploadFailed,
         "the device is gone: the line went away before the answer to page 1 of 1016", kPage, 200ms,
         "line_gone", 1},
        {"HangUpAtPage5", sim::Fault::HangUp, 5, flash::ExitCode::UploadFailed,
         "the device is gone: the line went away before the answer to page 5 of 1016", 5 * kPage,
         200ms, "line_gone", 5},
        // The answer comes 4 s after its page, after the time-out: it leads to nothing.
        {"LateAnswer", sim::Fault::LateAnswer, 2, flash::ExitCode::UploadFailed,
         "the device stopped answering: no answer to page 2 of 1016", 2 * kPage, 4000ms, "time_out",
         2},
        // The line takes no byte of page 3 for 6 s: the time-out still comes after 3 s.
        {"StopReading", sim::Fault::StopReading, 2, flash::ExitCode::UploadFailed,
         "the device stopped answering: no answer to page 3 of 1016", 2 * kPage, 6000ms, "time_out",
         3},
        // The final answer comes, then the line takes no byte for 5 s: "PUSK" never leaves, and
        // the device, which holds the whole image, is not reported written.
        {"StopReadingAfterTheFinalAnswer", sim::Fault::StopReading, 1016,
         flash::ExitCode::NotStarted,
         "every page was confirmed, but the start command \"PUSK\" did not leave: the system took "
         "0 of its 4 bytes",
         1016 * kPage, 5000ms, "not_started", 1016},
    };
}

}  // namespace qv::test
