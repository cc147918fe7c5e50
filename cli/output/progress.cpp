// What the sinks share: progress figures, the bar, the trace line.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "cli/output/output.h"
#include "i18n/i18n.h"

namespace qv::flash {
namespace {

using i18n::tr;

constexpr double kImageBytes = static_cast<double>(kImageSize);
constexpr std::size_t kTraceBytesPerLine = 16;

// Rounds to whole seconds before splitting, so 59.6 gives 1:00 and not 0:60. From an hour on the
// hours are added: 3725 gives 1:02:05.
std::string clockText(double totalSeconds) {
    const long s = std::lround(totalSeconds);
    if (s >= 3600) return format("%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return format("%ld:%02ld", s / 60, s % 60);
}

}  // namespace

std::string format(const char* pattern, ...) {
    // The result holds at most 511 characters; anything longer is cut. The arguments must match
    // the pattern, so a std::string has to be passed as c_str().
    char buffer[512];
    va_list values;
    va_start(values, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, values);
    va_end(values);
    return buffer;
}

ProgressFigures progressFigures(std::int32_t pagesAcknowledged, Clock::duration elapsed) {
    ProgressFigures f;
    f.pages = std::clamp(pagesAcknowledged, std::int32_t{0}, kPages);
    const double done = static_cast<double>(f.pages) * 256.0;
    f.percent = 100.0 * done / kImageBytes;
    const double s = std::chrono::duration<double>(elapsed).count();
    // Guards both divisions: with no time elapsed or no page done, the rate stays 0 and the time
    // left stays unset. 512 pages are 131072 bytes, which in 32 s make 4096 bytes per second.
    if (s > 0 && f.pages > 0) {
        f.bytesPerSecond = done / s;
        f.secondsLeft = (kImageBytes - done) / f.bytesPerSecond;
    }
    return f;
}

std::string progressText(const ProgressFigures& f) {
    // Rounded down, since %3.0f alone would show 99.7 as 100 before the upload is complete.
    std::string text = format(tr("%4d/%d pages %3.0f%%"), f.pages, kPages, std::floor(f.percent));
    if (f.bytesPerSecond > 0) text += format(tr("  %5.1f kB/s"), f.bytesPerSecond / 1000.0);
    if (f.secondsLeft) text += format(tr("  %s left"), clockText(*f.secondsLeft).c_str());
    return text;
}

std::string progressBar(const ProgressFigures& f, int columns) {
    const std::string text = progressText(f);
    // The 4 covers the brackets, the space after them and one spare column. With 79 columns and 40
    // characters of text, 35 cells are left for the bar.
    const int room = columns - static_cast<int>(text.size()) - 4;
    const int width = std::clamp(room, 10, 50);
    // The percentage must lie within 0 to 100: above that, width - filled turns negative and its
    // cast to size_t becomes huge.
    const int filled = static_cast<int>(std::lround(width * f.percent / 100.0));
    // Appended piece by piece: a chain of + here makes GCC 12 give a false -Wrestrict warning.
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    bar += "] ";
    bar += text;
    return bar;
}

std::string progressLine(const ProgressFigures& figures) {
    return i18n::fill(tr("progress: {}"), {progressText(figures)});
}

std::string noteLine(const std::string& text) {
    return i18n::fill(tr("note: {}"), {text});
}

std::string hintLine(const std::string& hint) {
    return i18n::fill(tr("hint: {}"), {hint});
}

std::string traceLine(std::optional<double> deltaSeconds, char direction, std::string_view bytes) {
    std::string hex;
    std::string text;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xE9 would be negative and print as FFFFFFE9.
        const auto b = static_cast<unsigned char>(c);
        hex += format("%02X ", b);
        // Zero bytes become dots too, so the %s below does not stop early.
        text.push_back(b >= 0x20 && b < 0x7F ? c : '.');
    }
    // Three characters a byte, 48 for a full line. Shorter lines are padded, which keeps the text
    // column aligned.
    const int hexWidth = static_cast<int>(kTraceBytesPerLine * 3);
    const std::string when =
        deltaSeconds ? format("%+10.6f s", *deltaSeconds) : std::string(12, ' ');
    return format("%s  %s  %-*s |%s|", when.c_str(), direction == '>' ? "TX" : "RX", hexWidth,
                  hex.c_str(), text.c_str());
}

}  // namespace qv::flash
