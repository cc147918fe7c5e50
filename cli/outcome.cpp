#include "cli/outcome.h"

#include <algorithm>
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
using i18n::tr;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string number(const char* pattern, double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

std::int64_t count(std::size_t n) {
    return static_cast<std::int64_t>(n);
}

}  // namespace

const FactValue* Diagnosis::fact(std::string_view key) const {
    const auto at =
        std::find_if(facts.begin(), facts.end(), [key](const Fact& f) { return f.key == key; });
    return at != facts.end() ? &at->value : nullptr;
}

Outcome outcomeOf(const FlashResult& r) {
    switch (r.code) {
        case ExitCode::Success:
            return r.identifyOnly ? Outcome::Identified : Outcome::Written;
        case ExitCode::PortNotOpened:
            return Outcome::PortNotOpened;
        case ExitCode::NoDevice:
            if (r.lineNotQuiet) return Outcome::LineNotQuiet;
            if (r.unrecognisedReplies > 0) return Outcome::NotRecognised;
            return r.lineGone ? Outcome::LineGone : Outcome::NoReply;
        case ExitCode::UploadFailed:
            return Outcome::UploadFailed;
        case ExitCode::NotStarted:
            return Outcome::NotStarted;
        case ExitCode::Interrupted:
            return r.uploadBegan && r.finalAnswerHex.empty() ? Outcome::InterruptedMidUpload
                                                             : Outcome::Interrupted;
        case ExitCode::OtherModel:
            return Outcome::OtherModel;
        case ExitCode::PlaceholderImage:
            return Outcome::PlaceholderImage;
        case ExitCode::Internal:
        case ExitCode::Usage:
        case ExitCode::HungUp:
            break;
    }
    return Outcome::Internal;
}

PortVerdict verdictOf(const FlashResult& result, bool found) {
    const OutcomeInfo& info = outcomeInfo(outcomeOf(result));
    return found ? info.found : info.named;
}

Diagnosis diagnose(const PortOutcome& outcome, bool forProgram) {
    const FlashResult& r = outcome.result;
    Diagnosis d;
    d.outcome = outcomeOf(r);
    d.verdict = outcome.verdict;
    const OutcomeInfo& info = outcomeInfo(d.outcome);
    const std::string pattern = info.message.empty() ? std::string() : tr(info.message.data());
    d.message = pattern;
    const auto word = [&d, &pattern](std::initializer_list<std::string_view> values) {
        d.message = fill(pattern, values);
    };
    if (!info.hint.empty()) d.hint = tr(info.hint.data());
    switch (d.outcome) {
        case Outcome::Written: {
            const double took = seconds(r.uploadTime);
            word({number("%.1f", took)});
            d.facts.push_back({"seconds", std::round(took * 1000) / 1000});
            break;
        }
        case Outcome::PortNotOpened: {
            auto advice = adviseOpenFailure(r.port, r.openFailure, forProgram);
            d.message = std::move(advice.reason);
            d.hint = std::move(advice.hint);
            d.facts.push_back({"error", std::string(serialErrorName(r.openFailure.error))});
            d.facts.push_back({"system_error", std::int64_t{r.openFailure.systemError}});
            break;
        }
        case Outcome::LineNotQuiet:
            word({number("%g", seconds(kSettleLimit))});
            d.facts.push_back({"line_quiet", false});
            break;
        case Outcome::NoReply:
        case Outcome::NotRecognised:
        case Outcome::LineGone:
            if (d.outcome == Outcome::NoReply)
                word({number("%g", seconds(r.identifyTimeout))});
            else if (d.outcome == Outcome::NotRecognised)
                word({displayExcerpt(r.lastUnrecognised)});
            d.facts.push_back({"unrecognised_replies", std::int64_t{r.unrecognisedReplies}});
            if (r.unrecognisedReplies > 0) {
                d.facts.push_back({"last_reply_hex", toHex(firstBytes(r.lastUnrecognised))});
                d.facts.push_back({"last_reply_bytes", count(r.lastUnrecognised.size())});
                d.facts.push_back(
                    {"last_reply_truncated", r.lastUnrecognised.size() > kShownBytes});
            }
            break;
        case Outcome::UploadFailed:
        case Outcome::NotStarted:
            d.message = r.failure ? describeFailure(*r.failure) : std::string(tr("no outcome"));
            if (d.outcome == Outcome::NotStarted && r.failure) {
                d.facts.push_back({"start_bytes_taken", count(r.failure->startBytesTaken)});
                d.facts.push_back({"start_bytes", count(r.failure->startBytes)});
            }
            break;
        case Outcome::OtherModel: {
            const std::string model = r.device ? r.device->model : std::string();
            word({displayExcerpt(model), r.imageModel});
            d.hint = fill(d.hint, {r.imageModel});
            d.facts.push_back({"device_model", cp1251ToUtf8(firstBytes(model))});
            d.facts.push_back({"image_model", r.imageModel});
            break;
        }
        case Outcome::Identified:
        case Outcome::Interrupted:
        case Outcome::InterruptedMidUpload:
        case Outcome::PlaceholderImage:
        case Outcome::Internal:
            break;
    }
    return d;
}

std::string summaryText(const BatchSummary& s) {
    // Rounded before the split into minutes and seconds: 59.6 s gives 60 and so "1:00", never
    // "0:60". Minutes do not roll over into hours: 3700 s gives "61:40".
    const long total = std::lround(seconds(s.elapsed));
    char time[32];
    std::snprintf(time, sizeof time, "%ld:%02ld", total / 60, total % 60);
    // A run that neither identified nor wrote a device takes the second form, with 0 written.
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
