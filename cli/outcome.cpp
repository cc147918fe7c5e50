#include "cli/outcome.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "cli/texts.h"
#include "core/hex.h"
#include "core/text1251.h"
#include "i18n/i18n.h"

namespace qv::flash {
namespace {

using i18n::fill;
using i18n::N_;
using i18n::tr;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string number(const char* pattern, double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

bool midUpload(const FlashResult& r) {
    return r.uploadStart != Clock::time_point{} && r.finalAnswerHex.empty();
}

std::string incompleteHint() {
    return tr("the device's firmware is incomplete; keep it in its boot loader and write it again");
}

}  // namespace

Diagnosis diagnose(const PortOutcome& outcome, bool forProgram) {
    const FlashResult& r = outcome.result;
    Diagnosis d;
    d.verdict = outcome.verdict;
    switch (r.code) {
        case ExitCode::Success:
            if (r.uploadStart == Clock::time_point{}) {
                d.message = tr("identified; nothing written (--identify-only)");
            } else {
                const double took = seconds(r.uploadEnd - r.uploadStart);
                d.message = fill(tr("written in {} s"), {number("%.1f", took)});
                d.facts["seconds"] = std::round(took * 1000) / 1000;
            }
            break;
        case ExitCode::PortNotOpened: {
            auto advice = adviseOpenFailure(r.port, r.openFailure, forProgram);
            d.message = std::move(advice.reason);
            d.hint = std::move(advice.hint);
            d.facts["error"] = serialErrorName(r.openFailure.error);
            d.facts["system_error"] = r.openFailure.systemError;
            break;
        }
        case ExitCode::NoDevice:
            if (r.lineNotQuiet) {
                d.message = fill(tr("no quiet line: the device kept sending after its reply, "
                                    "for more than {} s, so no page was sent"),
                                 {number("%g", seconds(kSettleLimit))});
                d.hint =
                    tr("check that nothing else talks on this line and that the device is "
                       "in its boot loader; then try again");
                d.facts["line_quiet"] = false;
                break;
            }
            d.message = r.lineGone && r.unrecognisedReplies == 0
                            ? std::string(tr("no supported device: the port went away before a "
                                             "reply (unplugged, or the line hung up)"))
                        : r.unrecognisedReplies > 0
                            ? fill(tr("no supported device: the reply \"{}\" names none"),
                                   {displayExcerpt(r.lastUnrecognised)})
                            : fill(tr("no supported device: no reply within {} s"),
                                   {number("%g", seconds(r.identifyTimeout))});
            d.hint =
                tr("check that the device is in its boot loader and connected to this port; "
                   "--list shows the ports");
            d.facts["unrecognised_replies"] = r.unrecognisedReplies;
            if (r.unrecognisedReplies > 0) {
                d.facts["last_reply_hex"] = toHex(firstBytes(r.lastUnrecognised));
                d.facts["last_reply_bytes"] = r.lastUnrecognised.size();
                d.facts["last_reply_truncated"] = r.lastUnrecognised.size() > kShownBytes;
            }
            break;
        case ExitCode::UploadFailed:
            d.message = r.failure ? describeFailure(*r.failure) : std::string(tr("no outcome"));
            d.hint = incompleteHint();
            break;
        case ExitCode::NotStarted:
            d.message = r.failure ? describeFailure(*r.failure) : std::string(tr("no outcome"));
            d.hint =
                tr("the device received the whole image but not the start command: check "
                   "the line, then power the device off and on, or write it again");
            if (r.failure) {
                d.facts["start_bytes_taken"] = r.failure->startBytesTaken;
                d.facts["start_bytes"] = r.failure->startBytes;
            }
            break;
        case ExitCode::Interrupted:
            d.message = midUpload(r)
                            ? tr("interrupted: the port was closed in the middle of the upload")
                            : tr("interrupted: the port was closed");
            if (midUpload(r)) d.hint = incompleteHint();
            break;
        case ExitCode::OtherModel: {
            const std::string model = r.device ? r.device->model : std::string();
            d.message = fill(tr("refused: the device is a \"{}\", the firmware image is for "
                                "\"{}\"; nothing was written"),
                             {displayExcerpt(model), r.imageModel});
            d.hint = fill(tr("connect a {} device, or give --any-model to write this image to it "
                             "anyway"),
                          {r.imageModel});
            d.facts["device_model"] = cp1251ToUtf8(firstBytes(model));
            d.facts["image_model"] = r.imageModel;
            break;
        }
        case ExitCode::PlaceholderImage:
            d.message = tr(kPlaceholderRefusal.data());
            d.hint = tr(kPlaceholderHint.data());
            break;
        case ExitCode::Internal:
        case ExitCode::Usage:
        case ExitCode::HungUp:
            d.message = tr("the flasher could not run this port (out of system resources)");
            break;
    }
    return d;
}

std::string_view verdictName(PortVerdict verdict) {
    switch (verdict) {
        case PortVerdict::Written:
            return N_("written");
        case PortVerdict::Identified:
            return N_("identified");
        case PortVerdict::Failed:
            return N_("failed");
        case PortVerdict::Skipped:
            return N_("skipped");
    }
    return N_("failed");
}

std::string summaryText(const BatchSummary& s) {
    const long total = std::lround(seconds(s.elapsed));
    char time[32];
    std::snprintf(time, sizeof time, "%ld:%02ld", total / 60, total % 60);
    std::string text = s.identified > 0 && s.written == 0
                           ? fill(tr("Summary: {} identified, {} failed, {} skipped in {}"),
                                  {std::to_string(s.identified), std::to_string(s.failed),
                                   std::to_string(s.skipped), time})
                           : fill(tr("Summary: {} written, {} failed, {} skipped in {}"),
                                  {std::to_string(s.written), std::to_string(s.failed),
                                   std::to_string(s.skipped), time});
    if (s.interrupted) text += tr(" (interrupted)");
    if (s.hungUp) text += tr(" (the terminal was closed)");
    return text;
}

std::string exitLine(ExitCode code) {
    return fill(tr("exit code {}: {}"),
                {std::to_string(static_cast<int>(code)), tr(exitCodeInfo(code).meaning.data())});
}

}  // namespace qv::flash
