/*
 * Words failures, device bytes and port facts for a person, as strings for the caller to print;
 * nothing here keeps state. Device text and UTF-8 text from the system share one set of ASCII
 * escapes, but device text is escaped byte by byte and then converted, while UTF-8 is decoded
 * first so that broken sequences and C1 controls are caught too. The functions for failures choose
 * a translated template by the kind of failure and fill in the escaped or hex details. Advice that
 * depends on the system comes from systemTexts, permissionHint and busyHint.
 */
#include <array>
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

// How long a silent device is given before the upload fails: three ticks.
constexpr auto kSilence = UploadSequencer::kIdleLimit * kTickPeriod;
// describeFailure computes its seconds from kSilence, while the table has the figure written out;
// a change to the tick limit or period stops the build until both agree.
static_assert(kSilence == std::chrono::seconds(3), "the exit codes' table says 3 s");

// value must fit a byte: the backslash, the x, two digits and the terminator take 5 of the 8
// characters, and a larger value could be cut off.
void appendEscape(std::string& out, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", value);
    out += buffer;
}

// Escapes one ASCII control character or the backslash; false when c is neither.
bool appendAsciiEscape(std::string& out, unsigned char c) {
    // The backslash is doubled so that an escape can't be confused with the same characters in the
    // input: a line feed shows as \n, a real backslash followed by n as \\n.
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
    // The remaining controls and DEL get the numeric form, so a bell (0x07) shows as \x07. Bytes
    // from 0x80 up return false and are left to the caller, who knows the encoding.
    if (c < 0x20 || c == 0x7F) {
        appendEscape(out, c);
        return true;
    }
    return false;
}

// The byte length of a well-formed UTF-8 sequence at s[i] (shortest form, no surrogates), with
// its code point; 0 when the bytes there are not one.
std::size_t utf8Sequence(std::string_view s, std::size_t i, char32_t& cp) {
    // The caller must keep i below s.size(). The lead byte sets the length, its payload bits, and
    // min, the smallest code point that needs that many bytes.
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
        // A continuation byte (0x80 to 0xBF) or 0xF8 and above can't start a sequence.
        return 0;
    }
    // Checked before the loop reads on, so a sequence cut off by the end of the text is refused
    // without reading past it.
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
        cp = (cp << 6) | (c & 0x3Fu);
    }
    // C0 80 decodes to 0, below its min of 0x80, and is refused as an overlong form; F4 90 80 80
    // decodes to 0x110000, past the end of Unicode.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

// For a device that is no serial line.
std::string otherPortHint() {
    return fill(tr("Give the port the device is connected to, {}; --list shows the ports that are "
                   "present and free."),
                {tr(systemTexts().portExamples.data())});
}

// page counts from 1.
std::string pageText(std::int32_t page) {
    return fill(tr("page {} of {}"), {std::to_string(page), std::to_string(kPages)});
}

// "564552" becomes "56 45 52". substr stops at the end of the text, so an odd last digit would
// stand alone.
std::string spaced(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (!out.empty()) out += ' ';
        out += hex.substr(i, 2);
    }
    return out;
}

// "… (N bytes)": what follows an excerpt of N bytes.
std::string moreBytes(std::size_t bytes) {
    return fill(tr("… ({} bytes)"), {std::to_string(bytes)});
}

// The first kShownBytes bytes of a hex form, spaced, then "… (N bytes)" when there were more.
std::string spacedExcerpt(std::string_view hex) {
    // Two hex digits make one byte. The limit is applied to bytes, and the figure after the
    // ellipsis is the full length, not the number left out.
    const std::size_t bytes = hex.size() / 2;
    std::string text = spaced(hex.substr(0, 2 * kShownBytes));
    if (bytes > kShownBytes) text += moreBytes(bytes);
    return text;
}

}  // namespace

// substr clamps the count, so a shorter input comes back whole. The result is a view into the
// caller's bytes and must not outlive them.
std::string_view firstBytes(std::string_view bytes, std::size_t limit) {
    return bytes.substr(0, limit);
}

// The cut is made on raw bytes before escaping, so it can't split an escape such as \x07; the text
// shown may therefore be longer than limit characters.
std::string displayExcerpt(std::string_view cp1251, std::size_t limit) {
    std::string text = displayText(firstBytes(cp1251, limit));
    if (cp1251.size() > limit) text += moreBytes(cp1251.size());
    return text;
}

std::string displayText(std::string_view cp1251) {
    // Windows-1251 has no C1 controls: escaping the ASCII ones leaves only printable text.
    std::string escaped;
    // A lower bound only: each escape takes two to four characters.
    escaped.reserve(cp1251.size());
    for (const char c : cp1251) {
        if (!appendAsciiEscape(escaped, static_cast<unsigned char>(c))) escaped.push_back(c);
    }
    // Escapes are plain ASCII, which Windows-1251 and UTF-8 share, so they pass through the
    // conversion unchanged.
    return cp1251ToUtf8(escaped);
}

// Accepts any bytes, well-formed or not. Well-formed text outside the control ranges is kept,
// apart from the doubled backslash.
std::string escapeControls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const std::size_t length = utf8Sequence(utf8, i, cp);
        if (length == 0) {
            // Only the one bad byte is consumed, so what follows is examined afresh: C3 0A gives
            // \xC3 and then \n, and the line feed does not slip through behind a broken lead byte.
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

// Fixed identifiers, deliberately outside tr, so they read the same in every language.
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
    // Reached only by a value that is none of the enumerators. With no default above, a compiler
    // can warn when a new one lacks a name.
    return "unknown";
}

namespace {

// The serial link's own short descriptions of a failure without a system error, which are
// shown in the user's language.
constexpr std::array kSerialDescriptions = {
    N_("not a serial port name on this system"),
    N_("the terminal this program runs in"),
    N_("a console"),
    N_("not a serial port"),
};

// The words of the system (or of the serial link) on a failure.
std::string systemWords(const SerialFailure& failure, bool english) {
    // The English wording is looked up from the error number, so it needs one; without it the
    // message is used even when english is set.
    if (failure.systemError != 0 && english) return systemErrorTextInEnglish(failure.systemError);
    for (const char* description : kSerialDescriptions)
        if (failure.message == description) return tr(description);
    // A message is translated only if it equals an entry of kSerialDescriptions exactly; one
    // reworded in the serial link alone would come through here untranslated.
    return failure.message;
}

}  // namespace

// Builds the reason and the hint as separate texts. The port name and the system's words are
// escaped once at the top, and the cases use those forms in the reason.
OpenAdvice adviseOpenFailure(const std::string& port, const SerialFailure& failure, bool english) {
    const std::string name = escapeControls(port);
    const std::string words = escapeControls(systemWords(failure, english));
    // Carries its own leading space and brackets, so that a failure without words leaves no empty
    // "()" behind the reason.
    const std::string why = words.empty() ? std::string() : " (" + words + ")";
    OpenAdvice advice;
    switch (failure.error) {
        case SerialError::BadName:
            advice.reason = fill(tr("\"{}\" is not a serial port name"), {name});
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
            // The raw name is passed on: permissionHint looks up the port's group by it and does
            // its own escaping. busyHint likewise needs it to tell the kind of port.
            advice.hint = permissionHint(port);
            break;
        case SerialError::Busy:
            advice.reason = fill(tr("{} is held by another program"), {name}) + why;
            advice.hint = busyHint(port);
            break;
        case SerialError::Settings:
            advice.reason = fill(tr("the line settings ({} bit/s, 8N1) could not be applied to {}"),
                                 {std::to_string(kLineRate), name}) +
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
                                 {name, words.empty() ? std::string(tr("a terminal")) : words});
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

// Handles the kinds with their own wording first; whatever remains is told as a wrong answer.
std::string describeFailure(const UploadFailure& failure) {
    // The page in question is the one after the last acknowledged: with 0 acknowledged, the
    // failure concerns page 1.
    const std::int32_t page = failure.pagesAcknowledged + 1;
    if (failure.kind == FailureKind::LineGone)
        return fill(tr("the device is gone: the line went away before the answer to {} "
                       "(unplugged, or the line hung up)"),
                    {pageText(page)});
    if (failure.kind == FailureKind::TimeOut) {
        const std::string silence =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSilence).count());
        // Complete silence and an answer that broke off are told apart, the latter with its byte
        // counts.
        if (failure.answerBytesReceived == 0) {
            return fill(tr("the device stopped answering: no answer to {} for {} s (line broken, "
                           "device unplugged or reset?)"),
                        {pageText(page), silence});
        }
        return fill(tr("the device stopped answering: {} of {} answer bytes to {} came within {} "
                       "s (line broken, device unplugged or reset?)"),
                    {std::to_string(failure.answerBytesReceived),
                     std::to_string(failure.answerBytesExpected), pageText(page), silence});
    }
    if (failure.kind == FailureKind::NotStarted) {
        // A short write is reported by its byte counts; if the system took the whole command, the
        // cause given is the output queue that did not drain in time.
        if (failure.startBytesTaken < failure.startBytes) {
            return fill(
                tr("every page was confirmed, but the start command \"PUSK\" did not "
                   "leave: the system took {} of its {} bytes"),
                {std::to_string(failure.startBytesTaken), std::to_string(failure.startBytes)});
        }
        return fill(tr("every page was confirmed, but the start command \"PUSK\" did not "
                       "leave: the port's output queue did not empty within {} ms"),
                    {std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(kStartCommandDrain)
                            .count())});
    }
    // The answer to the last page is expected to carry a suffix after the checksum, so the text
    // must include it there to show what was really compared.
    const std::string expected =
        page >= kPages ? failure.expectedCrc + std::string(PageTransfer::kFinalSuffixHex)
                       : failure.expectedCrc;
    // Without the substitute an empty answer would read "got , expected ...".
    const std::string answer = failure.answerHex.empty() ? std::string(tr("an empty answer"))
                                                         : spacedExcerpt(failure.answerHex);
    return fill(tr("wrong answer to {}: got {}, expected {}"),
                {pageText(page), answer, spaced(expected)});
}

std::string portListing(const PortDescription& port) {
    std::string text = escapeControls(port.name) + "\n";
    std::string adapter;
    // The parts that are present are joined by single spaces and count as one detail, so a missing
    // one leaves no gap.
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
    // With a product X and serial number 7 the line reads "  X, serial number 7"; a port without
    // details gets no blank line in its place.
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

// The result ends with its own line end, unlike that of udevUnavailableLine.
std::string ignoredLockFileLine(const IgnoredLockFile& file) {
    using Why = IgnoredLockFile::Why;
    const std::string path = escapeControls(file.file);
    const std::string process = std::to_string(file.process);
    std::string why;
    switch (file.why) {
        case Why::NotAPlainFile:
            why = tr("it is not a plain file");
            break;
        case Why::Unreadable:
            why = tr("it cannot be read");
            break;
        case Why::NamesNoProcess:
            why = tr("it names no process");
            break;
        case Why::ProcessEnded:
            why = fill(tr("process {} has ended"), {process});
            break;
        case Why::OtherUser:
            why = fill(tr("process {} runs as user {}, the file belongs to user {}"),
                       {process, std::to_string(file.processUser), std::to_string(file.fileOwner)});
            break;
        // The only reason that names the port as well, since it is about the owner's access to
        // that port and not about the file or its process.
        case Why::OwnerMayNotUse:
            why = fill(tr("its owner, user {}, may not use {}"),
                       {std::to_string(file.fileOwner), escapeControls(file.port)});
            break;
    }
    return fill(tr("trace: lock file {} ignored: {}\n"), {path, why});
}

std::string udevUnavailableLine(const PortWatchFailure& failure, std::chrono::milliseconds rescan) {
    using Why = PortWatchFailure::Why;
    // Starts as the watcher's own message, which stands for None and System; the other cases
    // replace it with a translated reason.
    std::string why = failure.message;
    switch (failure.why) {
        case Why::NoUdev:
            why = tr("udev is not available");
            break;
        case Why::NoUdevReports:
            why = tr("udev's reports cannot be received");
            break;
        case Why::NoSystemReports:
            why = tr("the system's reports of new ports are not available");
            break;
        case Why::None:
        case Why::System:
            break;
    }
    return fill(tr("new USB adapters are noticed only by looking again every {} ms ({})"),
                {std::to_string(rescan.count()), why});
}

}  // namespace qv::flash
