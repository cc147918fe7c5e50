/*
 * Turns the events of a flashing run into lines for a person, JSON objects for a program, or a hex
 * trace of the wire. ObserverList passes each event on to the registered observers, and both
 * reporters compute percent, rate and time left through progressFigures. They measure from the
 * start time that uploadStarted stores, so that call has to come before progress. The closing
 * result is a separate call, not an observer event. Each reporter and the trace writer guard their
 * state with a mutex of their own; the private helpers show, endBar, emit and flushLocked expect
 * it to be held already.
 */
#include "cli/report.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/hex.h"
#include "core/text1251.h"
#include "i18n/i18n.h"

namespace qv::flash {
namespace {

using Json = nlohmann::ordered_json;
using i18n::tr;

// A double, so that the divisions for percent and time left are not cut to whole numbers.
constexpr double kImageBytes = static_cast<double>(kImageSize);
constexpr std::size_t kTraceBytesPerLine = 16;
// The gap is measured from the previous byte, not from the start of the line, so a full line of 16
// can span 15 gaps, up to 75 ms.
constexpr auto kTraceMergeGap = std::chrono::milliseconds(5);
// Limits unforced redraws of the bar to about ten a second, however fast the pages are
// acknowledged.
constexpr auto kBarRedraw = std::chrono::milliseconds(100);

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The result is cut at 255 characters. Patterns often come from tr, so a translation must keep the
// same conversions in the same order as the values.
std::string format(const char* pattern, auto... values) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

// Rounds to whole seconds before splitting, so 59.6 becomes 1:00 and not 0:60. From one hour on,
// hours are added: 3725 gives 1:02:05.
std::string clockText(double totalSeconds) {
    const long s = std::lround(totalSeconds);
    if (s >= 3600) return format("%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return format("%ld:%02ld", s / 60, s % 60);
}

// Device text for JSON: UTF-8 (so that it is a valid JSON string) but otherwise unchanged;
// the JSON writer escapes the control characters.
std::string jsonText(std::string_view cp1251) {
    return cp1251ToUtf8(cp1251);
}

std::string dump(const Json& j) {
    // Indent -1 keeps the object on one line, which the one-object-a-line form depends on. Bytes
    // that are not valid UTF-8 become a replacement character; the default handler would throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// ---- fan-out ---------------------------------------------------------------------------------

void ObserverList::portOpened(const std::string& port) {
    // Observers run in the order they were added, on the caller's thread, so a slow one delays
    // those after it. The list holds plain pointers and takes no lock: observers must outlive it
    // and should be added before events begin.
    for (auto* o : observers_)
        o->portOpened(port);
}
void ObserverList::identified(const DeviceInfo& device) {
    for (auto* o : observers_)
        o->identified(device);
}
void ObserverList::notRecognised(const std::string& piece) {
    // HumanReporter does not override this event; a person sees the last unrecognised reply
    // through result.
    for (auto* o : observers_)
        o->notRecognised(piece);
}
void ObserverList::uploadStarted(Clock::time_point when) {
    for (auto* o : observers_)
        o->uploadStarted(when);
}
void ObserverList::progress(std::int32_t pagesAcknowledged) {
    for (auto* o : observers_)
        o->progress(pagesAcknowledged);
}
void ObserverList::pieceReceived(const std::string& bytes, Clock::time_point when) {
    for (auto* o : observers_)
        o->pieceReceived(bytes, when);
}
void ObserverList::bytesWritten(const std::string& bytes, Clock::time_point when) {
    for (auto* o : observers_)
        o->bytesWritten(bytes, when);
}
void ObserverList::writeCut(std::size_t taken, std::size_t size, Clock::time_point when) {
    for (auto* o : observers_)
        o->writeCut(taken, size, when);
}
void ObserverList::finished(const std::string& finalAnswerHex, Clock::time_point when) {
    for (auto* o : observers_)
        o->finished(finalAnswerHex, when);
}
void ObserverList::failed(const UploadFailure& failure) {
    for (auto* o : observers_)
        o->failed(failure);
}

// ---- progress figures ------------------------------------------------------------------------

ProgressFigures progressFigures(std::int32_t pagesAcknowledged, Clock::duration elapsed) {
    ProgressFigures f;
    // Clamping keeps percent and the bar's length in range whatever count the caller passes.
    f.pages = std::clamp(pagesAcknowledged, std::int32_t{0}, kPages);
    const double done = static_cast<double>(f.pages) * 256.0;
    f.percent = 100.0 * done / kImageBytes;
    const double s = seconds(elapsed);
    // With no time elapsed the rate would divide by zero, and with no pages the rate would be zero
    // and the time left would divide by it. Both fields then keep their defaults. For example, 100
    // pages in 8 s are 25600 bytes, so 3200 bytes/s.
    if (s > 0 && f.pages > 0) {
        f.bytesPerSecond = done / s;
        f.secondsLeft = (kImageBytes - done) / f.bytesPerSecond;
    }
    return f;
}

std::string progressText(const ProgressFigures& f) {
    // The floor is needed because printf rounds: 99.7 would read as 100% before the upload is
    // complete. The page count is padded to four places so that the line does not shift as it
    // grows.
    std::string text = format(tr("%4d/%d pages %3.0f%%"), f.pages, kPages, std::floor(f.percent));
    if (f.bytesPerSecond > 0) text += format(tr("  %5.1f kB/s"), f.bytesPerSecond / 1000.0);
    if (f.secondsLeft) text += format(tr("  %s left"), clockText(*f.secondsLeft).c_str());
    return text;
}

std::string progressBar(const ProgressFigures& f, int columns) {
    const std::string text = progressText(f);
    // The 4 covers "[", "] " and one spare column, which keeps the cursor from wrapping. With 80
    // columns and a text of 43 bytes the bar gets 33 places and the line is 79 long. The size is
    // in bytes, so a translation with multi-byte letters shortens the bar.
    const int room = columns - static_cast<int>(text.size()) - 4;
    const int width = std::clamp(room, 10, 50);
    // Percent lies between 0 and 100, so filled cannot exceed width; a negative difference would
    // turn into a huge count in the cast below. At 50% of 33 places, 16.5 rounds to 17 filled and
    // 16 dots.
    const int filled = static_cast<int>(std::lround(width * f.percent / 100.0));
    // Appended piece by piece: a chain of + here makes GCC 12 give a false -Wrestrict warning.
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    bar += "] ";
    bar += text;
    return bar;
}

// ---- for a person ----------------------------------------------------------------------------

HumanReporter::HumanReporter(std::FILE* out, std::FILE* err, bool terminal, int columns)
    : out_(out), err_(err), terminal_(terminal), columns_(columns) {}

void HumanReporter::portOpened(const std::string& port) {
    std::lock_guard lock(mutex_);
    // The port name is escaped so that control characters in it do not act on the terminal. The
    // flush shows the line while the device is still being asked.
    std::fprintf(out_, tr("Port %s opened (38462 bit/s, 8N1); asking the device who it is.\n"),
                 escapeControls(port).c_str());
    std::fflush(out_);
}

void HumanReporter::identified(const DeviceInfo& device) {
    std::lock_guard lock(mutex_);
    std::fprintf(out_, "%s\n", displayExcerpt(device.deviceText, kShownDeviceText).c_str());
    std::fflush(out_);
}

void HumanReporter::uploadStarted(Clock::time_point when) {
    std::lock_guard lock(mutex_);
    // Set before show, which computes the elapsed time from it. The forced call below draws an
    // empty bar at once on a terminal and prints nothing in plain mode. lastTenth_ is not reset
    // here, so one reporter serves one upload.
    start_ = when;
    std::fprintf(out_, tr("Writing the firmware: %d pages, %zu bytes.\n"), kPages, kImageSize);
    std::fflush(out_);
    show(0, true);
}

void HumanReporter::progress(std::int32_t pagesAcknowledged) {
    std::lock_guard lock(mutex_);
    show(pagesAcknowledged, false);
}

void HumanReporter::finished(const std::string&, Clock::time_point) {
    std::lock_guard lock(mutex_);
    // Forced, because the redraw limit may have skipped the last progress event and left the bar
    // short of its end. In plain mode the line for the last tenth is not repeated if it was
    // already printed.
    show(kPages, true);
    endBar();
}

void HumanReporter::failed(const UploadFailure&) {
    // Just leaves the bar's line; the reason for the failure is printed by result.
    std::lock_guard lock(mutex_);
    endBar();
}

// Call with mutex_ held. Force bypasses the redraw limit of the terminal bar but has no effect on
// plain lines.
void HumanReporter::show(std::int32_t pages, bool force) {
    const auto now = Clock::now();
    const auto figures = progressFigures(pages, now - start_);
    if (terminal_) {
        // A skipped redraw loses nothing lasting: the next one is drawn from the current page
        // count.
        if (!force && barShown_ && now - lastDrawn_ < kBarRedraw) return;
        lastDrawn_ = now;
        barShown_ = true;
        // Back to the start of the line, draw, clear what an older, longer line left.
        std::fprintf(out_, "\r%s\x1b[K", progressBar(figures, columns_).c_str());
        std::fflush(out_);
        return;
    }
    // Plain lines: one at every tenth of the image, nothing before the first acknowledgement.
    const int tenth = static_cast<int>(figures.percent / 10.0);
    // A jump from 18% to 42% prints one line and sets lastTenth_ to 4, so the next comes at 50%.
    // Starting from 0, the first line appears at 10%.
    if (pages == 0 || tenth <= lastTenth_) return;
    lastTenth_ = tenth;
    std::fprintf(out_, tr("progress: %s\n"), progressText(figures).c_str());
    std::fflush(out_);
}

void HumanReporter::endBar() {
    // The bar line has no line end of its own, so one is written before other text follows.
    // Clearing barShown_ makes a second call harmless, as when failed is followed by result.
    if (terminal_ && barShown_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        barShown_ = false;
    }
}

void HumanReporter::result(const FlashResult& r) {
    std::lock_guard lock(mutex_);
    // An interrupted upload may reach this point with its bar still open, without finished or
    // failed having been called.
    endBar();
    switch (r.code) {
        case ExitCode::Success:
            // An empty final answer is what tells an identify-only run from a completed upload, as
            // both end in Success.
            if (r.finalAnswerHex.empty()) {
                std::fputs(tr("Device identified; nothing written (--identify-only).\n"), out_);
            } else {
                std::fprintf(out_,
                             tr("Done: the firmware was written in %.1f s and the device was "
                                "told to start it.\n"),
                             seconds(r.uploadEnd - r.uploadStart));
            }
            std::fflush(out_);
            // Success writes to out_ and returns here; the other outcomes go to err_ and share the
            // flush at the end.
            return;
        case ExitCode::PortNotOpened: {
            const auto advice = adviseOpenFailure(r.port, r.openFailure);
            std::fprintf(err_, tr("error: %s\nhint: %s\n"), advice.reason.c_str(),
                         advice.hint.c_str());
            break;
        }
        case ExitCode::NoDevice:
            std::fprintf(err_, "%s\n", std::string(IdentificationUnit::kNotFoundText).c_str());
            // Separates a device that answered with something unknown from silence, since the two
            // point to different causes.
            if (r.unrecognisedReplies > 0) {
                std::fprintf(
                    err_, tr("error: no supported device on %s: the reply \"%s\" names none\n"),
                    escapeControls(r.port).c_str(), displayExcerpt(r.lastUnrecognised).c_str());
            } else {
                std::fprintf(err_, tr("error: no supported device on %s: no reply within %s s\n"),
                             escapeControls(r.port).c_str(),
                             format("%g", seconds(r.identifyTimeout)).c_str());
            }
            std::fputs(tr("hint: check that the device is in its boot loader and connected to "
                          "this port; --list shows the ports.\n"),
                       err_);
            break;
        case ExitCode::UploadFailed:
            // The failure is optional, hence the fallback text. The temporary string from
            // describeFailure lives until fprintf returns, so its c_str stays valid.
            std::fprintf(err_, tr("error: upload failed: %s\n"),
                         r.failure ? describeFailure(*r.failure).c_str() : tr("no outcome"));
            std::fputs(tr("hint: the device's firmware is incomplete; keep it in its boot loader "
                          "and write it again.\n"),
                       err_);
            break;
        case ExitCode::Interrupted:
            // A default time point means that the upload never began. Once begun and without a
            // final answer, the image is only partly written, and the user is told to write it
            // again.
            std::fputs(r.uploadStart != Clock::time_point{} && r.finalAnswerHex.empty()
                           ? tr("interrupted: the port was closed in the middle of the upload; "
                                "write the firmware again.\n")
                           : tr("interrupted: the port was closed.\n"),
                       err_);
            break;
        case ExitCode::PlaceholderImage:
            std::fprintf(err_, tr("error: not writing to %s: %s\nhint: %s\n"),
                         escapeControls(r.port).c_str(), std::string(kPlaceholderRefusal).c_str(),
                         std::string(kPlaceholderHint).c_str());
            break;
        case ExitCode::Internal:
        // These outcomes print nothing here beyond ending the bar.
        case ExitCode::Usage:
            break;
    }
    std::fflush(err_);
}

// ---- for a program ---------------------------------------------------------------------------

JsonReporter::JsonReporter(std::FILE* out, std::string port)
    : sink_([out](const std::string& line) {
          // Flushing after each line lets a reading program see events as they happen, even
          // through a buffered pipe. The file is neither owned nor closed here.
          std::fprintf(out, "%s\n", line.c_str());
          std::fflush(out);
      }),
      port_(std::move(port)) {}

JsonReporter::JsonReporter(Sink sink, std::string port)
    : sink_(std::move(sink)), port_(std::move(port)) {}

// Call with mutex_ held, and with an object that has an "event" key: reading a missing key from a
// const object is undefined. With port_ set, {event, pages} goes out as {event, port, pages}.
void JsonReporter::emit(const Json& event) {
    // "port" right after "event" in every event, unless the event names its own.
    Json line = Json::object();
    line["event"] = event["event"];
    if (!port_.empty() && !event.contains("port")) line["port"] = port_;
    for (const auto& [key, value] : event.items())
        if (key != "event") line[key] = value;
    sink_(dump(line));
}

void JsonReporter::portOpened(const std::string& port) {
    std::lock_guard lock(mutex_);
    // A list of pairs that each begin with a string becomes a JSON object. Naming the port here
    // keeps emit from adding port_ as well.
    emit({{"event", "port_opened"}, {"port", port}});
}

void JsonReporter::identified(const DeviceInfo& d) {
    std::lock_guard lock(mutex_);
    // One flag for all four texts: it is set as soon as any of them exceeds its limit. Sizes are
    // counted in the device's one-byte encoding, and the cut comes before the conversion, so no
    // UTF-8 character is split, though the output can have more bytes than the limit.
    const bool truncated = d.deviceText.size() > kShownDeviceText || d.word.size() > kShownBytes ||
                           d.model.size() > kShownBytes || d.version.size() > kShownBytes;
    emit({{"event", "identified"},
          {"device_text", jsonText(firstBytes(d.deviceText, kShownDeviceText))},
          {"word", jsonText(firstBytes(d.word))},
          {"model", jsonText(firstBytes(d.model))},
          {"version", jsonText(firstBytes(d.version))},
          {"truncated", truncated}});
}

void JsonReporter::notRecognised(const std::string& piece) {
    std::lock_guard lock(mutex_);
    // The hex keeps the exact bytes that the converted text may not show plainly. The byte count
    // is that of the whole reply, so a reader can tell how much was cut.
    emit({{"event", "not_recognised"},
          {"reply", jsonText(firstBytes(piece))},
          {"reply_hex", toHex(firstBytes(piece))},
          {"reply_bytes", piece.size()},
          {"truncated", piece.size() > kShownBytes}});
}

void JsonReporter::uploadStarted(Clock::time_point when) {
    std::lock_guard lock(mutex_);
    start_ = when;
    emit({{"event", "upload_started"}, {"pages", kPages}, {"bytes", kImageSize}});
}

void JsonReporter::progress(std::int32_t pagesAcknowledged) {
    std::lock_guard lock(mutex_);
    // The figures use the clamped page count, while the event reports the count as it was passed
    // in. Rounding is to one decimal: 50.394 becomes 50.4.
    const auto f = progressFigures(pagesAcknowledged, Clock::now() - start_);
    Json j = {{"event", "progress"},
              {"pages_acknowledged", pagesAcknowledged},
              {"pages", kPages},
              {"percent", std::round(f.percent * 10) / 10},
              {"bytes_per_second", std::lround(f.bytesPerSecond)}};
    // The key is present in every progress event; it is null until a rate is known.
    j["seconds_left"] = f.secondsLeft ? Json(std::round(*f.secondsLeft * 10) / 10) : Json();
    emit(j);
}

void JsonReporter::finished(const std::string& finalAnswerHex, Clock::time_point when) {
    std::lock_guard lock(mutex_);
    // Uses the time carried by the event and not the current time, so a delay in reporting does
    // not lengthen the upload. The value is rounded to milliseconds.
    emit({{"event", "finished"},
          {"answer_hex", finalAnswerHex},
          {"seconds", std::round(seconds(when - start_) * 1000) / 1000}});
}

void JsonReporter::failed(const UploadFailure& failure) {
    std::lock_guard lock(mutex_);
    // The page is counted from 1: with 37 pages acknowledged, the failure is on page 38.
    Json j = {{"event", "failed"},
              {"reason", failure.kind == FailureKind::TimeOut ? "time_out" : "mismatch"},
              {"page", failure.pagesAcknowledged + 1},
              {"expected_crc", failure.expectedCrc},
              {"message", describeFailure(failure)}};
    // The answer is described just for a mismatch. Two hex digits make a byte, so "0A1B2C" counts
    // as 3 bytes, and cutting at twice the byte limit does not split one.
    if (failure.kind == FailureKind::Mismatch) {
        const std::size_t bytes = failure.answerHex.size() / 2;
        j["answer_hex"] = failure.answerHex.substr(0, 2 * kShownBytes);
        j["answer_bytes"] = bytes;
        j["truncated"] = bytes > kShownBytes;
    }
    emit(j);
}

void JsonReporter::result(const FlashResult& r, std::string_view verdict) {
    std::lock_guard lock(mutex_);
    const auto& info = exitCodeInfo(r.code);
    // The port comes from the result itself, so emit leaves out its own port_, even if this one is
    // empty.
    Json j = {{"event", "result"},
              {"exit_code", static_cast<int>(r.code)},
              {"outcome", info.name},
              {"port", r.port}};
    if (!verdict.empty()) j["verdict"] = verdict;
    switch (r.code) {
        case ExitCode::PortNotOpened: {
            const auto advice = adviseOpenFailure(r.port, r.openFailure);
            j["error"] = serialErrorName(r.openFailure.error);
            j["system_error"] = r.openFailure.systemError;
            j["message"] = advice.reason;
            j["hint"] = advice.hint;
            break;
        }
        case ExitCode::NoDevice:
            j["message"] = r.unrecognisedReplies > 0
                               ? std::string(tr("the reply names no supported device"))
                               : format(tr("no reply within %g s"), seconds(r.identifyTimeout));
            j["unrecognised_replies"] = r.unrecognisedReplies;
            if (r.unrecognisedReplies > 0) {
                j["last_reply_hex"] = toHex(firstBytes(r.lastUnrecognised));
                j["last_reply_bytes"] = r.lastUnrecognised.size();
                j["last_reply_truncated"] = r.lastUnrecognised.size() > kShownBytes;
            }
            break;
        case ExitCode::PlaceholderImage:
            j["message"] = std::string(kPlaceholderRefusal);
            j["hint"] = std::string(kPlaceholderHint);
            break;
        case ExitCode::UploadFailed:
            j["message"] = r.failure ? describeFailure(*r.failure) : std::string("no outcome");
            break;
        case ExitCode::Success:
            // Without a final answer nothing was written and there is no duration to report.
            if (!r.finalAnswerHex.empty()) {
                j["seconds"] = std::round(seconds(r.uploadEnd - r.uploadStart) * 1000) / 1000;
            }
            break;
        // The remaining outcomes carry just the common fields.
        default:
            break;
    }
    emit(j);
}

void JsonReporter::ports(const std::vector<PortDescription>& ports) {
    std::lock_guard lock(mutex_);
    // Every field in every event; null where the system does not know it.
    const auto known = [](const std::string& text) { return text.empty() ? Json() : Json(text); };
    // The lock spans the whole loop, so no other event of this reporter gets in between the ports.
    // An empty list emits nothing.
    for (const auto& port : ports)
        emit({{"event", "port"},
              {"name", port.name},
              {"manufacturer", known(port.manufacturer)},
              {"product", known(port.product)},
              {"serial_number", known(port.serialNumber)},
              {"usb_path", known(port.location)},
              {"description", known(port.description)},
              {"stable_names", port.stableNames}});
}

// ---- the wire --------------------------------------------------------------------------------

std::string traceLine(std::optional<double> deltaSeconds, char direction, std::string_view bytes) {
    std::string hex;
    std::string text;
    for (const char c : bytes) {
        // Without the cast, a byte such as E9 could be sign-extended and print as FFFFFFE9. Bytes
        // outside 20 to 7E show as dots, so neither control characters nor device text in another
        // encoding reaches the terminal.
        const auto b = static_cast<unsigned char>(c);
        hex += format("%02X ", b);
        text.push_back(b >= 0x20 && b < 0x7F ? c : '.');
    }
    // Three places for each of 16 bytes, 48 in all. Shorter lines are padded to this width so that
    // the text column lines up: four bytes take 12 places and 36 blanks.
    const int hexWidth = static_cast<int>(kTraceBytesPerLine * 3);
    // The blank column is 12 wide to match a formatted delta: ten places for the number and two
    // for " s".
    const std::string when =
        deltaSeconds ? format("%+10.6f s", *deltaSeconds) : std::string(12, ' ');
    return format("%s  %s  %-*s |%s|", when.c_str(), direction == '>' ? "TX" : "RX", hexWidth,
                  hex.c_str(), text.c_str());
}

TraceWriter::TraceWriter(std::FILE* err) : err_(err) {}

TraceWriter::~TraceWriter() {
    // A one-byte write may still be waiting for others to join it and would otherwise be lost.
    // err_ must therefore still be open here.
    flush();
}

void TraceWriter::pieceReceived(const std::string& bytes, Clock::time_point when) {
    // Not merged, so each received piece is written out within this call.
    add('<', bytes, when, false);
}

void TraceWriter::bytesWritten(const std::string& bytes, Clock::time_point when) {
    // A write of several bytes is already a unit and goes out at once; single bytes may wait to
    // share a line.
    add('>', bytes, when, bytes.size() == 1);
}

void TraceWriter::writeCut(std::size_t taken, std::size_t size, Clock::time_point when) {
    std::lock_guard lock(mutex_);
    // Waiting bytes go out first to keep the trace in time order. The cut then becomes the
    // reference for the next line's delta.
    flushLocked();
    const double delta = previous_ ? seconds(when - *previous_) : 0.0;
    previous_ = when;
    std::fprintf(err_, "%+10.6f s  TX  write cut short: the system took %zu of %zu bytes\n", delta,
                 taken, size);
    std::fflush(err_);
}

void TraceWriter::flush() {
    // The lock is taken here and not in flushLocked, because add and writeCut call that one while
    // already holding it.
    std::lock_guard lock(mutex_);
    flushLocked();
}

void TraceWriter::flushLocked() {
    // The direction, not the buffer, tells whether something waits: an empty piece has a direction
    // and still gets a line below.
    if (pendingDirection_ == 0) return;
    // Deltas run from the start of one entry to the start of the next. With single bytes written
    // at 0, 3 and 6 ms and a reply at 20 ms, the reply shows +0.020000, not the 14 ms since the
    // last byte.
    const double delta = previous_ ? seconds(pendingStart_ - *previous_) : 0.0;
    previous_ = pendingStart_;
    if (pending_.empty()) {
        std::fprintf(err_, "%s\n", traceLine(delta, pendingDirection_, "").c_str());
    }
    // A piece of 40 bytes gives lines of 16, 16 and 8, with the time on the first one.
    for (std::size_t i = 0; i < pending_.size(); i += kTraceBytesPerLine) {
        const std::string line =
            traceLine(i == 0 ? std::optional<double>(delta) : std::nullopt, pendingDirection_,
                      std::string_view(pending_).substr(i, kTraceBytesPerLine));
        std::fprintf(err_, "%s\n", line.c_str());
    }
    std::fflush(err_);
    // Cleared after the loop, because the views handed to traceLine point into pending_.
    pendingDirection_ = 0;
    pending_.clear();
}

void TraceWriter::add(char direction, const std::string& bytes, Clock::time_point when,
                      bool merge) {
    std::lock_guard lock(mutex_);
    // Single bytes at 0, 4 and 8 ms share a line, as each gap is 4 ms; one at 14 ms starts a new
    // line. No timer runs, so a started line waits for the next event, a flush or the destructor.
    const bool joins = merge && pendingDirection_ == direction &&
                       pending_.size() < kTraceBytesPerLine &&
                       when - pendingLast_ <= kTraceMergeGap;
    if (!joins) {
        // Has to come before the new direction and start are stored, since it prints the old entry
        // with them.
        flushLocked();
        pendingDirection_ = direction;
        pendingStart_ = when;
    }
    pending_ += bytes;
    pendingLast_ = when;
    // Pieces and multi-byte writes are never joined with what follows.
    if (!merge || pending_.size() >= kTraceBytesPerLine) flushLocked();
}

}  // namespace qv::flash
