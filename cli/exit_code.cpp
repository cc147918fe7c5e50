#include "cli/exit_code.h"

#include <algorithm>
#include <array>

#include "i18n/i18n.h"
#include "resources/resources.h"

namespace qv::flash {
namespace {

using i18n::N_;

constexpr std::array<ExitCodeInfo, 11> kExitCodes = {{
    {ExitCode::Success, "success",
     N_("success: device identified and, unless --identify-only, written"), 10},
    {ExitCode::Internal, "internal", N_("the flasher could not run (out of system resources)"), 0},
    {ExitCode::Usage, "usage", N_("bad command line"), 1},
    {ExitCode::PortNotOpened, "port-not-opened", N_("the port could not be opened"), 6},
    {ExitCode::NoDevice, "no-device", N_("no supported device answered on the port"), 7},
    {ExitCode::UploadFailed, "upload-failed",
     N_("upload failed: wrong answer from the device, or no answer for 3 s"), 2},
    {ExitCode::PlaceholderImage, "placeholder-image",
     N_("refused: this build carries the placeholder image, written only to the simulated "
        "device (a pseudo-terminal); the port was not opened"),
     9},
    {ExitCode::NotStarted, "not-started",
     N_("not started: the device received the whole image, but the start command \"PUSK\" "
        "did not leave the computer"),
     3},
    {ExitCode::OtherModel, "other-model",
     N_("refused: the device is another model than the firmware image is for; only \"VERS\" "
        "was sent (--any-model writes it anyway)"),
     8},
    {ExitCode::HungUp, "hung-up",
     N_("the terminal was closed: the uploads in progress were finished, no new one was "
        "begun"),
     5},
    {ExitCode::Interrupted, "interrupted",
     N_("interrupted (Ctrl+C or a request to end the program); the port was closed"), 4},
}};

constexpr std::array<VerdictInfo, 4> kVerdicts = {{
    {PortVerdict::Written, N_("written"), true},
    {PortVerdict::Identified, N_("identified"), true},
    {PortVerdict::Failed, N_("failed"), false},
    {PortVerdict::Skipped, N_("skipped"), false},
}};

constexpr auto W = PortVerdict::Written;
constexpr auto I = PortVerdict::Identified;
constexpr auto F = PortVerdict::Failed;
constexpr auto S = PortVerdict::Skipped;
constexpr std::string_view kNone;
constexpr std::string_view kError = N_("error: {}");
constexpr std::string_view kNoDeviceHint =
    N_("check that the device is in its boot loader and connected to this port; --list shows the "
       "ports");
constexpr std::string_view kIncompleteHint =
    N_("the device's firmware is incomplete; keep it in its boot loader and write it again");

constexpr std::array<OutcomeInfo, 14> kOutcomes = {{
    {Outcome::Written, ExitCode::Success, W, W, true, N_("written in {} s"), kNone,
     N_("Done: {}; the device was told to start the firmware.\n")},
    {Outcome::Identified, ExitCode::Success, I, I, true,
     N_("identified; nothing written (--identify-only)"), kNone,
     N_("Device identified; nothing written (--identify-only).\n")},
    {Outcome::PortNotOpened, ExitCode::PortNotOpened, F, S, true, kNone, kNone, kError},
    {Outcome::NoReply, ExitCode::NoDevice, F, S, true,
     N_("no supported device: no reply within {} s"), kNoDeviceHint, kError},
    {Outcome::NotRecognised, ExitCode::NoDevice, F, S, true,
     N_("no supported device: the reply \"{}\" names none"), kNoDeviceHint, kError},
    {Outcome::LineGone, ExitCode::NoDevice, F, S, true,
     N_("no supported device: the port went away before a reply (unplugged, or the line hung "
        "up)"),
     kNoDeviceHint, kError},
    {Outcome::LineNotQuiet, ExitCode::NoDevice, F, S, true,
     N_("no quiet line: the device kept sending after its reply, for more than {} s, so no page "
        "was sent"),
     N_("check that nothing else talks on this line and that the device is in its boot loader; "
        "then try again"),
     kError},
    {Outcome::UploadFailed, ExitCode::UploadFailed, F, F, true, kNone, kIncompleteHint, kError},
    {Outcome::NotStarted, ExitCode::NotStarted, F, F, true, kNone,
     N_("the device received the whole image but not the start command: check the line, then "
        "power the device off and on, or write it again"),
     kError},
    {Outcome::Interrupted, ExitCode::Interrupted, F, F, false,
     N_("interrupted: the port was closed"), kNone, kNone},
    {Outcome::InterruptedMidUpload, ExitCode::Interrupted, F, F, false,
     N_("interrupted: the port was closed in the middle of the upload"), kIncompleteHint, kNone},
    {Outcome::OtherModel, ExitCode::OtherModel, F, S, true,
     N_("refused: the device is a \"{}\", the firmware image is for \"{}\"; nothing was "
        "written"),
     N_("connect a {} device, or give --any-model to write this image to it anyway"), kError},
    {Outcome::PlaceholderImage, ExitCode::PlaceholderImage, F, S, true, kPlaceholderRefusal,
     kPlaceholderHint, kError},
    {Outcome::Internal, ExitCode::Internal, F, F, true,
     N_("the flasher could not run this port (out of system resources)"), kNone, kError},
}};

// Each table row sits at its enumerator's place.
template <class Table>
constexpr bool inOrder(const Table& table, auto key) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (static_cast<std::size_t>(key(table[i])) != i) return false;
    return true;
}
static_assert(inOrder(kVerdicts, [](const VerdictInfo& v) { return v.verdict; }));
static_assert(inOrder(kOutcomes, [](const OutcomeInfo& o) { return o.outcome; }));

}  // namespace

const VerdictInfo& verdictInfo(PortVerdict verdict) {
    return kVerdicts[static_cast<std::size_t>(verdict)];
}

std::span<const OutcomeInfo> outcomes() {
    return kOutcomes;
}

const OutcomeInfo& outcomeInfo(Outcome outcome) {
    return kOutcomes[static_cast<std::size_t>(outcome)];
}

std::span<const ExitCodeInfo> exitCodes() {
    return kExitCodes;
}

const ExitCodeInfo& exitCodeInfo(ExitCode code) {
    const auto* at = std::find_if(kExitCodes.begin(), kExitCodes.end(),
                                  [code](const ExitCodeInfo& info) { return info.code == code; });
    // A value outside the table is described as Internal and so takes rank 0, the worst.
    return at != kExitCodes.end() ? *at : kExitCodes[1];
}

// Compares ranks, not numeric values: UploadFailed (5, rank 2) beats Interrupted (130, rank 3).
// Success has the highest rank, 9, so it yields to every other listed code.
ExitCode worseExitCode(ExitCode a, ExitCode b) {
    return exitCodeInfo(a).rank <= exitCodeInfo(b).rank ? a : b;
}

}  // namespace qv::flash
