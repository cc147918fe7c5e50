#include "cli/exit_code.h"

#include <algorithm>
#include <array>

#include "i18n/i18n.h"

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

}  // namespace

std::span<const ExitCodeInfo> exitCodes() {
    return kExitCodes;
}

const ExitCodeInfo& exitCodeInfo(ExitCode code) {
    const auto* at = std::find_if(kExitCodes.begin(), kExitCodes.end(),
                                  [code](const ExitCodeInfo& info) { return info.code == code; });
    return at != kExitCodes.end() ? *at : kExitCodes[1];
}

ExitCode worseExitCode(ExitCode a, ExitCode b) {
    return exitCodeInfo(a).rank <= exitCodeInfo(b).rank ? a : b;
}

}  // namespace qv::flash
