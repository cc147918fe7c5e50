// The output of a run over many ports: one live line per port on a terminal, plain lines
// prefixed by the port elsewhere, JSON lines with their port; written by a thread of its own.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/report.h"
#include "i18n/i18n.h"

namespace qv::flash {
namespace {

using Json = nlohmann::ordered_json;

// The shortest time between two redraws of the live lines.
constexpr auto kRedraw = std::chrono::milliseconds(100);
// Longer port names are cut to this many columns in the live lines.
constexpr std::size_t kPortWidthLimit = 24;
constexpr std::size_t kDeviceWidth = 12;
constexpr int kBarWidth = 20;

// Code points in UTF-8 text (our texts and escaped device text take one column each).
std::size_t columnsOf(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx; counting the others counts characters, so a
    // two-byte Cyrillic letter counts once.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first `width` columns, padded with spaces to exactly `width` when pad is set.
std::string fit(std::string_view text, std::size_t width, bool pad) {
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool lead = (text[i] & 0xC0) != 0x80;
        // The cut falls only where a new character begins, so the last one kept has all its bytes.
        if (lead && used == width) break;
        if (lead) ++used;
        out.push_back(text[i]);
    }
    // used never exceeds width, so the subtraction can't wrap around.
    if (pad) out.append(width - used, ' ');
    return out;
}

// The values must match the pattern's conversions in type and number. Anything beyond 255 bytes is
// cut off.
std::string format(const char* pattern, auto... values) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

}  // namespace

// One port's events: they change the port's line, or become lines of their own.
class LineBoard::Feed final : public FlashObserver {
  public:
    Feed(LineBoard& board, std::string port)
        : board_(board),
          port_(std::move(port)),
          prefix_(escapeControls(port_) + ": "),
          json_([&board](const std::string& line) { board.post(line); }, port_) {}

    void portOpened(const std::string& port) override {
        // In JSON mode the event goes to the reporter alone, and the rows are left untouched.
        if (board_.mode_ == Mode::Json) return json_.portOpened(port);
        update([](Row& r) { r.state = identifyingText(); });
        plain(openedLine());
    }
    void identified(const DeviceInfo& d) override {
        if (board_.mode_ == Mode::Json) return json_.identified(d);
        // The row shows only the first kDeviceWidth columns of this; plain output gets the
        // device's text instead.
        const std::string device =
            displayExcerpt(d.model, 24) + " " + displayExcerpt(d.version, 24);
        update([&device](Row& r) { r.device = device; });
        plain(displayExcerpt(d.deviceText, kShownDeviceText));
    }
    void notRecognised(const std::string& piece) override {
        if (board_.mode_ == Mode::Json) json_.notRecognised(piece);
    }
    void uploadStarted(Clock::time_point when) override {
        if (board_.mode_ == Mode::Json) return json_.uploadStarted(when);
        // The elapsed time given to progressFigures is measured from here.
        start_ = when;
        update([](Row& r) {
            r.state = writingText();
            r.bar = true;
            r.pages = 0;
            r.bytesPerSecond = 0;
        });
        plain(startedLine());
    }
    void progress(std::int32_t pages) override {
        if (board_.mode_ == Mode::Json) return json_.progress(pages);
        const auto figures = progressFigures(pages, Clock::now() - start_);
        update([&figures](Row& r) {
            r.pages = figures.pages;
            r.bytesPerSecond = figures.bytesPerSecond;
        });
        // Plain output gets a line only when a new tenth is reached: 9.9 % posts nothing, 10 %
        // posts the first line, and a jump from 19 % to 41 % posts one line, not two.
        const int tenth = static_cast<int>(figures.percent / 10.0);
        if (tenth > lastTenth_) {
            lastTenth_ = tenth;
            plain(i18n::fill(i18n::tr("progress: {}"), {progressText(figures)}));
        }
    }
    void finished(const std::string& answer, Clock::time_point when) override {
        if (board_.mode_ == Mode::Json) return json_.finished(answer, when);
        // Fills the bar, whatever the last progress report said.
        update([](Row& r) { r.pages = kPages; });
    }
    void failed(const UploadFailure& failure) override {
        if (board_.mode_ == Mode::Json) json_.failed(failure);
    }

    void ended(const PortOutcome& outcome) {
        if (board_.mode_ == Mode::Json)
            return json_.result(outcome.result, verdictName(outcome.verdict));
        // A written port shows its result alone; the others have the verdict put in front of it.
        const std::string text = outcome.verdict == PortVerdict::Written
                                     ? resultText(outcome.result)
                                     : std::string(i18n::tr(verdictName(outcome.verdict).data())) +
                                           ": " + resultText(outcome.result);
        // The bar stays after a whole upload; otherwise the reason takes its place.
        const bool bar =
            outcome.verdict == PortVerdict::Written && !outcome.result.finalAnswerHex.empty();
        update([&text, bar](Row& r) {
            r.state = text;
            r.bar = bar;
        });
        plain(text);
    }

    const std::string& port() const { return port_; }

  private:
    template <class Change>
    void update(Change change) {
        // The change runs with the board's mutex held, so it must not call post(), which takes the
        // same mutex. The row is looked up afresh each time instead of being kept, since rows_
        // grows as ports start.
        std::lock_guard lock(board_.mutex_);
        change(board_.row(port_));
        board_.dirty_ = true;
        board_.cv_.notify_one();
    }
    void plain(const std::string& text) {
        if (board_.mode_ == Mode::Plain) board_.post(prefix_ + text);
    }

    LineBoard& board_;
    const std::string port_;
    // Built from port_, so it has to stay declared after it.
    const std::string prefix_;
    JsonReporter json_;
    Clock::time_point start_{};
    int lastTenth_ = 0;
};

// writer() may run as soon as thread_ is built, so the members it uses have to be declared before
// thread_.
LineBoard::LineBoard(std::FILE* out, Mode mode, int columns)
    : out_(out), mode_(mode), columns_(columns), thread_([this] { writer(); }) {}

LineBoard::~LineBoard() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex: otherwise it could fall between the writer's check and its wait,
        // and the wake-up would be lost.
        stopping_ = true;
    }
    cv_.notify_one();
    // The writer returns only once nothing is left to write, so lines posted before this still
    // come out.
    thread_.join();
}

// The caller holds mutex_. Rows are added in the order ports are first seen and none is removed,
// so a port that comes back takes its old line again.
LineBoard::Row& LineBoard::row(const std::string& port) {
    for (Row& r : rows_)
        if (r.port == port) return r;
    rows_.push_back(Row{port, {}, {}, 0, 0, false});
    return rows_.back();
}

FlashObserver& LineBoard::portStarted(const std::string& port) {
    std::lock_guard lock(mutex_);
    Row& r = row(port);
    // Clears what an earlier session on this port left in the row, such as its device and result.
    r = Row{port, {}, identifyingText(), 0, 0, false};
    dirty_ = true;
    cv_.notify_one();
    // Feeds are kept after their session, because the reference returned must stay valid until the
    // run ends. Under --wait one port can therefore have several.
    feeds_.push_back(std::make_unique<Feed>(*this, port));
    return *feeds_.back();
}

void LineBoard::portEnded(const PortOutcome& outcome) {
    Feed* feed = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The newest feed of the port is the one that ran.
        for (auto it = feeds_.rbegin(); it != feeds_.rend() && feed == nullptr; ++it)
            if ((*it)->port() == outcome.result.port) feed = it->get();
        // Counts identified devices for the status line, whether or not their upload succeeded.
        if (outcome.result.device) ++done_;
    }
    // Called without the mutex, since ended() takes it itself through update() and post().
    if (feed != nullptr) feed->ended(outcome);
}

void LineBoard::portLeft(const std::string& port) {
    if (mode_ == Mode::Json) {
        // By default dump() throws on text that isn't valid UTF-8; with replace, an odd port name
        // still gives a line.
        post(Json{{"event", "port_left"}, {"port", port}}.dump(-1, ' ', false,
                                                               Json::error_handler_t::replace));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        Row& r = row(port);
        r = Row{port, {}, leftText(), 0, 0, false};
        dirty_ = true;
    }
    cv_.notify_one();
    if (mode_ == Mode::Plain) post(escapeControls(port) + ": " + leftText());
}

void LineBoard::showWaiting(int count) {
    std::lock_guard lock(mutex_);
    count_ = count;
    // Only a terminal has a status line; the other modes have no live lines to put it under.
    waitingShown_ = mode_ == Mode::Terminal;
    dirty_ = true;
}

void LineBoard::note(const std::string& text) {
    // Dropped in JSON mode, where a line of prose would break a reader that parses each line.
    if (mode_ != Mode::Json) post(noteLine(text));
}

void LineBoard::summary(const LineSummary& s) {
    if (mode_ == Mode::Json) {
        // The seconds are rounded to milliseconds: 1.23456 becomes 1.235.
        Json j = {
            {"event", "summary"},
            {"written", s.written},
            {"failed", s.failed},
            {"skipped", s.skipped},
            {"seconds", std::round(std::chrono::duration<double>(s.elapsed).count() * 1000) / 1000},
            {"interrupted", s.interrupted},
            {"exit_code", static_cast<int>(s.code)},
            {"outcome", exitCodeInfo(s.code).name}};
        post(j.dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        waitingShown_ = false;  // the status line goes; the summary follows the ports' lines
        dirty_ = true;
    }
    std::string text = summaryText(s);
    for (const auto& port : s.ports) {
        // Only ports that were not written are listed one by one; the written ones appear in the
        // summary's count alone.
        if (port.verdict == PortVerdict::Written) continue;
        text += "\n  " + escapeControls(port.result.port) + ": " +
                i18n::tr(verdictName(port.verdict).data()) + ": " + resultText(port.result);
        const std::string hint = resultHint(port.result);
        if (!hint.empty() && port.verdict == PortVerdict::Failed) text += "\n    " + hintLine(hint);
    }
    post(text + "\n" + exitLine(s.code));
}

// Takes mutex_, so it must not be called with the mutex held. The line is only queued here, and
// the writer adds the line break.
void LineBoard::post(std::string line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    cv_.notify_one();
}

std::string LineBoard::rowText(const Row& r, std::size_t portWidth, int columns) {
    std::string text = fit(escapeControls(r.port), portWidth, true) + "  " +
                       fit(r.device, kDeviceWidth, true) + "  ";
    if (r.bar) {
        // With half the pages written, 20 × 0.5 gives 10 '#' and 10 '.'. pages must stay between 0
        // and kPages: beyond that, one of the two lengths goes negative and turns into a huge
        // size.
        const int filled = static_cast<int>(
            std::lround(kBarWidth * static_cast<double>(r.pages) / static_cast<double>(kPages)));
        text += "[";
        text.append(static_cast<std::size_t>(filled), '#');
        text.append(static_cast<std::size_t>(kBarWidth - filled), '.');
        // Integer division rounds down, so 100% appears only when every page is counted.
        text += format("] %3d%%", r.pages * 100 / kPages);
        // The 13 spaces are as wide as the speed field (2 + 4 + 5 + 2), so the state text doesn't
        // shift when the first speed arrives.
        text += r.bytesPerSecond > 0 ? format("  %4.1f kB/s  ", r.bytesPerSecond / 1000.0)
                                     : std::string(13, ' ');
    }
    text += r.state;
    // Never wider than the terminal: a wrapped line would break the redraw in place.
    return fit(text, static_cast<std::size_t>(std::max(columns - 1, 20)), false);
}

// Called with mutex_ held. It relies on the cursor standing just below the lines drawn last time.
std::string LineBoard::frame() {
    std::size_t portWidth = 4;
    for (const Row& r : rows_)
        portWidth = std::max(portWidth, columnsOf(escapeControls(r.port)));
    // All rows share one port column, as wide as the longest escaped name but between 4 and
    // kPortWidthLimit columns.
    portWidth = std::min(portWidth, kPortWidthLimit);
    std::string text;
    // Back to the first line drawn last time, then every line again, each cleared to its end.
    if (drawn_ > 0) text += format("\x1b[%dA", drawn_);
    int lines = 0;
    for (const Row& r : rows_) {
        // Appended piece by piece: a chain of + here makes GCC 12 give a false -Wrestrict
        // warning.
        text += '\r';
        text += rowText(r, portWidth, columns_);
        // Clears what a longer text of last time left to the right.
        text += "\x1b[K\n";
        ++lines;
    }
    if (waitingShown_) {
        text += '\r';
        text += fit(waitingText(done_, count_), static_cast<std::size_t>(columns_ - 1), false);
        text += "\x1b[K\n";
        ++lines;
    } else if (drawn_ > lines) {
        text += "\x1b[J";  // the status line of last time
    }
    // How far the next frame climbs: three ports and the status line make 4, so it begins by
    // moving up four lines.
    drawn_ = lines;
    return text;
}

void LineBoard::writer() {
    // Set back by one interval so that the first frame needn't wait.
    auto lastDrawn = Clock::now() - kRedraw;
    std::unique_lock lock(mutex_);
    for (;;) {
        // Rows are marked dirty in plain mode too, but only a terminal draws them.
        const bool draw = mode_ == Mode::Terminal && dirty_;
        if (lines_.empty() && !draw) {
            // Checked only when there is nothing to write, so stopping never drops queued lines or
            // a last redraw.
            if (stopping_) return;
            // Every wake-up goes back to the top and checks again, so a spurious one does no harm.
            cv_.wait(lock);
            continue;
        }
        // Live lines are redrawn at most every kRedraw; lines of their own go out at once.
        if (lines_.empty() && !stopping_ && Clock::now() - lastDrawn < kRedraw) {
            // Changes meanwhile gather into one frame: after a draw at 0 ms, changes at 30 and 60
            // ms are both drawn at 100 ms. A posted line or the stop ends the wait early.
            cv_.wait_until(lock, lastDrawn + kRedraw);
            continue;
        }
        std::string text;
        if (draw) {
            // Drawn ahead of the queued lines, so the ports' latest state is on screen before
            // those lines go below it.
            text = frame();
            dirty_ = false;
            lastDrawn = Clock::now();
        }
        for (const auto& line : lines_)
            text += line + "\n";
        // On a terminal, lines of their own go below the live lines, which are drawn afresh
        // below them when they change again.
        if (!lines_.empty()) drawn_ = 0;
        lines_.clear();
        // Written without the mutex, so a slow terminal or pipe doesn't hold up the sessions; text
        // is this thread's own copy.
        lock.unlock();
        std::fputs(text.c_str(), out_);
        std::fflush(out_);
        lock.lock();
    }
}

}  // namespace qv::flash
