#include <array>
#include <cmath>
#include <cstdio>

#include "cli/cli.h"
#include "core/hex.h"
#include "core/text1251.h"
#include "i18n/i18n.h"

namespace qv::flash {
namespace {

using i18n::fill;
using i18n::N_;
using i18n::tr;

// How long a silent device is given before the upload fails: three ticks.
constexpr auto kSilence = UploadSequencer::kIdleLimit * kTickPeriod;
static_assert(kSilence == std::chrono::seconds(3), "the exit codes' table says 3 s");

constexpr std::array<ExitCodeInfo, 8> kExitCodes = {{
    {ExitCode::Success, "success",
     N_("success: device identified and, unless --identify-only, written")},
    {ExitCode::Internal, "internal", N_("the flasher could not run (out of system resources)")},
    {ExitCode::Usage, "usage", N_("bad command line")},
    {ExitCode::PortNotOpened, "port-not-opened", N_("the port could not be opened")},
    {ExitCode::NoDevice, "no-device", N_("no supported device answered on the port")},
    {ExitCode::UploadFailed, "upload-failed",
     N_("upload failed: wrong answer from the device, or no answer for 3 s")},
    {ExitCode::PlaceholderImage, "placeholder-image",
     N_("refused: this build carries the placeholder image, written only to the simulated "
        "device (a pseudo-terminal); the port was not opened")},
    {ExitCode::Interrupted, "interrupted",
     N_("interrupted (SIGINT or SIGTERM); the port was closed")},
}};

void appendEscape(std::string& out, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", value);
    out += buffer;
}

// Escapes one ASCII control character or the backslash; false when c is neither.
bool appendAsciiEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '\\':
            out += "\\\\";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        case 0x1B:
            out += "\\e";
            return true;
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F) {
        appendEscape(out, c);
        return true;
    }
    return false;
}

// The byte length of a well-formed UTF-8 sequence at s[i] (shortest form, no surrogates), with
// its code point; 0 when the bytes there are not one.
std::size_t utf8Sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1Fu, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0Fu, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

// For a device that is no serial line.
std::string otherPortHint() {
    return fill(tr("Give the port the device is connected to, {}; --list shows the ports that are "
                   "present and free."),
                {tr(systemTexts().portExamples.data())});
}

std::string pageText(std::int32_t page) {
    return fill(tr("page {} of {}"), {std::to_string(page), std::to_string(kPages)});
}

std::string spaced(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (!out.empty()) out += ' ';
        out += hex.substr(i, 2);
    }
    return out;
}

// The first kShownBytes bytes of a hex form, spaced, then "… (N bytes)" when there were more.
std::string spacedExcerpt(std::string_view hex) {
    const std::size_t bytes = hex.size() / 2;
    std::string text = spaced(hex.substr(0, 2 * kShownBytes));
    if (bytes > kShownBytes) text += fill(tr("… ({} bytes)"), {std::to_string(bytes)});
    return text;
}

}  // namespace

std::span<const ExitCodeInfo> exitCodes() {
    return kExitCodes;
}

const ExitCodeInfo& exitCodeInfo(ExitCode code) {
    for (const auto& info : kExitCodes) {
        if (info.code == code) return info;
    }
    return kExitCodes[1];
}

std::string_view firstBytes(std::string_view bytes, std::size_t limit) {
    return bytes.substr(0, limit);
}

std::string displayExcerpt(std::string_view cp1251, std::size_t limit) {
    std::string text = displayText(firstBytes(cp1251, limit));
    if (cp1251.size() > limit) text += "… (" + std::to_string(cp1251.size()) + " bytes)";
    return text;
}

std::string displayText(std::string_view cp1251) {
    // Windows-1251 has no C1 controls: escaping the ASCII ones leaves only printable text.
    std::string escaped;
    escaped.reserve(cp1251.size());
    for (const char c : cp1251) {
        if (!appendAsciiEscape(escaped, static_cast<unsigned char>(c))) escaped.push_back(c);
    }
    return cp1251ToUtf8(escaped);
}

std::string escapeControls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const std::size_t length = utf8Sequence(utf8, i, cp);
        if (length == 0) {
            appendEscape(out, static_cast<unsigned char>(utf8[i]));
            ++i;
            continue;
        }
        if (length == 1) {
            if (!appendAsciiEscape(out, static_cast<unsigned char>(utf8[i])))
                out.push_back(utf8[i]);
        } else if (cp >= 0x80 && cp <= 0x9F) {
            char buffer[12];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(cp));
            out += buffer;
        } else {
            out.append(utf8.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string_view serialErrorName(SerialError error) {
    switch (error) {
        case SerialError::None:
            return "none";
        case SerialError::BadName:
            return "bad-name";
        case SerialError::NotFound:
            return "not-found";
        case SerialError::Permission:
            return "permission";
        case SerialError::Busy:
            return "busy";
        case SerialError::Settings:
            return "settings";
        case SerialError::Resource:
            return "resource";
        case SerialError::NotSerial:
            return "not-serial";
        case SerialError::Terminal:
            return "terminal";
    }
    return "unknown";
}

OpenAdvice adviseOpenFailure(const std::string& port, const SerialFailure& failure) {
    const std::string name = escapeControls(port);
    const std::string why =
        failure.message.empty() ? std::string() : " (" + escapeControls(failure.message) + ")";
    OpenAdvice advice;
    switch (failure.error) {
        case SerialError::BadName:
            advice.reason = fill(tr("\"{}\" is not a serial port name"), {name}) + why;
            advice.hint = tr(systemTexts().badNameHint.data());
            break;
        case SerialError::NotFound:
            advice.reason = fill(tr("no serial port {}"), {name}) + why;
            advice.hint =
                tr("Check the cable and the port name; --list shows the ports that are present "
                   "and free.");
            break;
        case SerialError::Permission:
            advice.reason = fill(tr("no permission to open {}"), {name}) + why;
            advice.hint = permissionHint(port);
            break;
        case SerialError::Busy:
            advice.reason = fill(tr("{} is held by another program"), {name}) + why;
            advice.hint = busyHint(port);
            break;
        case SerialError::Settings:
            advice.reason =
                fill(tr("the line settings (38462 bit/s, 8N1) could not be applied to {}"),
                     {name}) +
                why;
            advice.hint = tr("The port's driver may not support this rate; try another adapter.");
            break;
        case SerialError::Resource:
            advice.reason = fill(tr("could not start reading {}"), {name}) + why;
            advice.hint =
                tr("The system is short of resources; close other programs and try again.");
            break;
        case SerialError::NotSerial:
            advice.reason = fill(tr("{} is not a serial port"), {name});
            advice.hint = otherPortHint();
            break;
        case SerialError::Terminal:
            advice.reason = fill(tr("{} is {}, not a serial port; nothing was sent to it"),
                                 {name, failure.message.empty() ? std::string(tr("a terminal"))
                                                                : escapeControls(failure.message)});
            advice.hint = otherPortHint();
            break;
        case SerialError::None:
            advice.reason = fill(tr("could not open {}"), {name}) + why;
            advice.hint =
                tr("Check the port name; --list shows the ports that are present and free.");
            break;
    }
    return advice;
}

std::string describeFailure(const UploadFailure& failure) {
    const std::int32_t page = failure.pagesAcknowledged + 1;
    if (failure.kind == FailureKind::TimeOut) {
        return fill(
            tr("the device stopped answering: no answer to {} for {} s (line broken, device "
               "unplugged or reset?)"),
            {pageText(page),
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSilence).count())});
    }
    if (failure.beforeStart) {
        const std::string piece = failure.answerHex.empty() ? std::string(tr("an empty piece"))
                                                            : spacedExcerpt(failure.answerHex);
        return fill(tr("the device sent {} after its reply to VERS, before the upload began"),
                    {piece});
    }
    const std::string expected =
        page >= kPages ? failure.expectedCrc + std::string(PageTransfer::kFinalSuffixHex)
                       : failure.expectedCrc;
    const std::string answer = failure.answerHex.empty() ? std::string(tr("an empty answer"))
                                                         : spacedExcerpt(failure.answerHex);
    return fill(tr("wrong answer to {}: got {}, expected {}"),
                {pageText(page), answer, spaced(expected)});
}

// ---- a run over many ports ---------------------------------------------------------------------

std::string_view verdictName(PortVerdict verdict) {
    switch (verdict) {
        case PortVerdict::Written:
            return N_("written");
        case PortVerdict::Failed:
            return N_("failed");
        case PortVerdict::Skipped:
            return N_("skipped");
    }
    return N_("failed");
}

namespace {

std::string secondsText(Clock::duration d) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, tr("%.1f s"), std::chrono::duration<double>(d).count());
    return buffer;
}

}  // namespace

std::string resultText(const FlashResult& r) {
    switch (r.code) {
        case ExitCode::Success:
            if (r.finalAnswerHex.empty())
                return tr("identified; nothing written (--identify-only)");
            return fill(tr("written in {}"), {secondsText(r.uploadEnd - r.uploadStart)});
        case ExitCode::PortNotOpened:
            return adviseOpenFailure(r.port, r.openFailure).reason;
        case ExitCode::NoDevice:
            if (r.unrecognisedReplies > 0)
                return fill(tr("no supported device: the reply \"{}\" names none"),
                            {displayExcerpt(r.lastUnrecognised)});
            return fill(tr("no supported device: no reply within {}"),
                        {secondsText(r.identifyTimeout)});
        case ExitCode::UploadFailed:
            return r.failure ? describeFailure(*r.failure) : std::string(tr("no outcome"));
        case ExitCode::Interrupted:
            return r.uploadStart != Clock::time_point{} && r.finalAnswerHex.empty()
                       ? tr("interrupted in the middle of the upload; the port was closed")
                       : tr("interrupted; the port was closed");
        case ExitCode::PlaceholderImage:
            return fill(tr("not written: {}"), {kPlaceholderRefusal});
        case ExitCode::Internal:
        case ExitCode::Usage:
            break;
    }
    return tr("the flasher could not run this port (out of system resources)");
}

std::string resultHint(const FlashResult& r) {
    switch (r.code) {
        case ExitCode::PortNotOpened:
            return adviseOpenFailure(r.port, r.openFailure).hint;
        case ExitCode::NoDevice:
            return tr("check that the device is in its boot loader and connected to this port");
        case ExitCode::UploadFailed:
        case ExitCode::Interrupted:
            return r.uploadStart != Clock::time_point{}
                       ? std::string(tr("the device's firmware is incomplete; keep it in its boot "
                                        "loader and write it again"))
                       : std::string();
        case ExitCode::PlaceholderImage:
            return std::string(kPlaceholderHint);
        default:
            return {};
    }
}

std::string summaryText(const LineSummary& s) {
    const long total = std::lround(std::chrono::duration<double>(s.elapsed).count());
    char time[32];
    std::snprintf(time, sizeof time, "%ld:%02ld", total / 60, total % 60);
    std::string text = fill(
        tr("Summary: {} written, {} failed, {} skipped in {}"),
        {std::to_string(s.written), std::to_string(s.failed), std::to_string(s.skipped), time});
    if (s.interrupted) text += tr(" (interrupted)");
    return text;
}

std::string identifyingText() {
    return tr("identifying");
}

std::string writingText() {
    return tr("writing");
}

std::string leftText() {
    return tr("device left; waiting for the next");
}

std::string waitingText(int done, int count) {
    if (count > 0)
        return fill(tr("Waiting for devices ({} done of {}); Ctrl+C ends."),
                    {std::to_string(done), std::to_string(count)});
    return fill(tr("Waiting for devices ({} done); Ctrl+C ends."), {std::to_string(done)});
}

std::string openedLine() {
    return tr("opened (38462 bit/s, 8N1); asking the device who it is");
}

std::string startedLine() {
    return fill(tr("writing the firmware: {} pages, {} bytes"),
                {std::to_string(kPages), std::to_string(kImageSize)});
}

std::string exitLine(ExitCode code) {
    return fill(tr("exit code {}: {}"),
                {std::to_string(static_cast<int>(code)), tr(exitCodeInfo(code).meaning.data())});
}

std::string noteLine(const std::string& text) {
    return fill(tr("note: {}"), {text});
}

std::string hintLine(const std::string& hint) {
    return fill(tr("hint: {}"), {hint});
}

std::string portListing(const PortDescription& port) {
    std::string text = escapeControls(port.name) + "\n";
    std::string adapter;
    for (const std::string* part : {&port.manufacturer, &port.product, &port.description}) {
        if (part->empty()) continue;
        if (!adapter.empty()) adapter += ' ';
        adapter += escapeControls(*part);
    }
    std::vector<std::string> details;
    if (!adapter.empty()) details.push_back(adapter);
    if (!port.serialNumber.empty())
        details.push_back(fill(tr("serial number {}"), {escapeControls(port.serialNumber)}));
    if (!port.location.empty())
        details.push_back(fill(tr("USB path {}"), {escapeControls(port.location)}));
    if (!details.empty()) {
        text += "  ";
        for (std::size_t i = 0; i < details.size(); ++i)
            text += (i == 0 ? "" : ", ") + details[i];
        text += "\n";
    }
    for (const std::string& name : port.stableNames)
        text += "  " + escapeControls(name) + "\n";
    return text;
}

std::string udevUnavailableLine(const std::string& why) {
    return fill(tr("new USB adapters are noticed only by looking again every 250 ms ({})"), {why});
}

}  // namespace qv::flash
