// Many ports for a person: on a terminal one live line per port, redrawn in place (plain ANSI
// cursor movement) and never taller than the terminal, so that nothing scrolls; elsewhere plain
// event lines, each prefixed by its port. The summary and the exit code close the run.
#include <algorithm>
#include <cmath>

#include "cli/outcome.h"
#include "cli/output/output.h"
#include "cli/texts.h"
#include "i18n/i18n.h"
#include "serial/line.h"

namespace qv::flash {
namespace {

using i18n::fill;
using i18n::tr;

constexpr std::size_t kPortWidthLimit = 24;
constexpr std::size_t kDeviceWidth = 12;
constexpr int kBarWidth = 20;

// Code points in UTF-8 text (our texts and escaped device text take one column each).
std::size_t columnsOf(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first `width` columns, padded with spaces to exactly `width` when pad is set.
std::string fit(std::string_view text, std::size_t width, bool pad) {
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool lead = (text[i] & 0xC0) != 0x80;
        if (lead && used == width) break;
        if (lead) ++used;
        out.push_back(text[i]);
    }
    if (pad) out.append(width - used, ' ');
    return out;
}

class BoardSink final : public Sink {
  public:
    BoardSink(Console& console, bool live) : console_(console), live_(live) {}

    void show(const std::string& port, const Event& e) override {
        std::visit([&](const auto& ev) { on(port, ev); }, e);
    }

    std::optional<Clock::time_point> redrawAt() const override {
        if (!live_ || !dirty_) return std::nullopt;
        return lastDrawn_ + kRedraw;
    }

    void redraw(Clock::time_point now) override {
        lastDrawn_ = now;
        dirty_ = false;
        out(frame());
    }

  private:
    enum class State { Active, Written, Failed, Other };
    struct Row {
        std::string port;
        std::string device;  // model and version, escaped
        std::string text;    // identifying, writing, or how the run ended
        State state = State::Active;
        std::int32_t pages = 0;
        double bytesPerSecond = 0;
        bool bar = false;  // progress and speed shown (while writing, and after a success)
        int lastTenth = 0;
    };

    void out(const std::string& text) { console_.write(Console::Stream::Out, text); }

    static Row fresh(const std::string& port, std::string text, State state) {
        Row r;
        r.port = port;
        r.text = std::move(text);
        r.state = state;
        return r;
    }
    Row& row(const std::string& port) {
        for (Row& r : rows_)
            if (r.port == port) return r;
        rows_.push_back(fresh(port, {}, State::Active));
        return rows_.back();
    }
    // A line of its own: below the live lines on a terminal, which are drawn afresh beneath it.
    void line(const std::string& text) {
        if (live_) {
            out(clearBlock() + text + "\n");
            dirty_ = true;
        } else {
            out(text + "\n");
        }
    }
    void plain(const std::string& port, const std::string& text) {
        if (!live_) out(escapeControls(port) + ": " + text + "\n");
    }
    void changed() { dirty_ = true; }

    void on(const std::string& port, const event::Started&) {
        row(port) = fresh(port, tr("identifying"), State::Active);
        changed();
    }
    void on(const std::string& port, const event::Opened&) {
        plain(port, fill(tr("opened ({} bit/s, 8N1); asking the device who it is"),
                         {std::to_string(kLineRate)}));
    }
    void on(const std::string& port, const event::Identified& e) {
        row(port).device =
            displayExcerpt(e.device.model, 24) + " " + displayExcerpt(e.device.version, 24);
        changed();
        plain(port, displayExcerpt(e.device.deviceText, kShownDeviceText));
    }
    void on(const std::string& port, const event::UploadStarted&) {
        Row& r = row(port);
        r.text = tr("writing");
        r.bar = true;
        r.pages = 0;
        r.bytesPerSecond = 0;
        changed();
        plain(port, fill(tr("writing the firmware: {} pages, {} bytes"),
                         {std::to_string(kPages), std::to_string(kImageSize)}));
    }
    void on(const std::string& port, const event::Progress& e) {
        Row& r = row(port);
        const auto figures = progressFigures(e.pages, e.elapsed);
        r.pages = figures.pages;
        r.bytesPerSecond = figures.bytesPerSecond;
        changed();
        const int tenth = static_cast<int>(figures.percent / 10.0);
        if (tenth > r.lastTenth) {
            r.lastTenth = tenth;
            plain(port, progressLine(figures));
        }
    }
    void on(const std::string& port, const event::Finished&) {
        row(port).pages = kPages;
        changed();
    }
    void on(const std::string& port, const event::Ended& e) {
        const Diagnosis d = diagnose(e.outcome);
        const VerdictInfo& verdict = verdictInfo(d.verdict);
        const bool done = verdict.done;
        const std::string text =
            done ? d.message : std::string(tr(verdict.word.data())) + ": " + d.message;
        if (e.outcome.result.device) ++done_;
        Row& r = row(port);
        // The bar stays after a whole upload; otherwise the reason takes its place.
        r.bar = d.verdict == PortVerdict::Written;
        r.text = text;
        r.state = done                               ? State::Written
                  : d.verdict == PortVerdict::Failed ? State::Failed
                                                     : State::Other;
        changed();
        plain(port, text);
    }
    void on(const std::string& port, const event::Left&) {
        const std::string text = tr("device left; waiting for the next");
        row(port) = fresh(port, text, State::Other);
        changed();
        plain(port, text);
    }
    void on(const std::string&, const event::Note& e) { line(noteLine(e.text)); }
    void on(const std::string&, const event::Waiting& e) {
        count_ = e.count;
        waiting_ = live_;
        changed();
    }
    void on(const std::string&, const event::Summary& e) {
        const BatchSummary& s = e.summary;
        waiting_ = false;  // the status line goes; the summary follows the ports' lines
        if (live_) {
            lastDrawn_ = Clock::now();
            dirty_ = false;
            out(frame());
        }
        std::string text = summaryText(s);
        for (const auto& port : s.ports) {
            if (verdictInfo(port.verdict).done) continue;
            const Diagnosis d = diagnose(port);
            text += "\n  " + escapeControls(port.result.port) + ": " +
                    tr(verdictInfo(d.verdict).word.data()) + ": " + d.message;
            if (!d.hint.empty() && d.verdict == PortVerdict::Failed)
                text += "\n    " + hintLine(d.hint);
        }
        out(text + "\n" + exitLine(s.code) + "\n");
    }

    // What the board does not show.
    template <class Other>
    void on(const std::string&, const Other&) {}

    static std::string rowText(const Row& r, std::size_t portWidth, int columns) {
        std::string text = fit(escapeControls(r.port), portWidth, true) + "  " +
                           fit(r.device, kDeviceWidth, true) + "  ";
        if (r.bar) {
            const int filled = static_cast<int>(std::lround(
                kBarWidth * static_cast<double>(r.pages) / static_cast<double>(kPages)));
            text += "[";
            text.append(static_cast<std::size_t>(filled), '#');
            text.append(static_cast<std::size_t>(kBarWidth - filled), '.');
            text += format("] %3d%%", r.pages * 100 / kPages);
            text += r.bytesPerSecond > 0 ? format("  %4.1f kB/s  ", r.bytesPerSecond / 1000.0)
                                         : std::string(13, ' ');
        }
        text += r.text;
        // Never wider than the terminal: a wrapped line would break the redraw in place.
        return fit(text, static_cast<std::size_t>(std::max(columns - 1, 20)), false);
    }

    // Back to the first line drawn last time, every line cleared to its end, then nothing.
    std::string clearBlock() {
        std::string text;
        if (drawn_ > 0) text = format("\x1b[%dA\r\x1b[J", drawn_);
        drawn_ = 0;
        return text;
    }

    // The ports shown when not all fit: one summary line, then the active and failed ones
    // first, each kind in the order the ports began.
    std::vector<const Row*> shownRows(int room, std::string& summaryLine) const {
        std::vector<const Row*> shown;
        for (const Row& r : rows_)
            shown.push_back(&r);
        if (static_cast<int>(shown.size()) <= room) return shown;
        const auto rank = [](const Row* r) {
            switch (r->state) {
                case State::Active:
                    return 0;
                case State::Failed:
                    return 1;
                default:
                    return 2;
            }
        };
        std::stable_sort(shown.begin(), shown.end(),
                         [&rank](const Row* a, const Row* b) { return rank(a) < rank(b); });
        const int ports = std::max(room - 1, 0);
        int active = 0, written = 0, failed = 0;
        for (const Row& r : rows_) {
            active += r.state == State::Active;
            written += r.state == State::Written;
            failed += r.state == State::Failed;
        }
        summaryLine = fill(tr("{} ports: {} under way, {} done, {} failed; {} not shown"),
                           {std::to_string(rows_.size()), std::to_string(active),
                            std::to_string(written), std::to_string(failed),
                            std::to_string(rows_.size() - static_cast<std::size_t>(ports))});
        shown.resize(static_cast<std::size_t>(ports));
        std::stable_sort(shown.begin(), shown.end(), [this](const Row* a, const Row* b) {
            return a - rows_.data() < b - rows_.data();
        });
        return shown;
    }

    std::string frame() {
        const int columns = console_.columns();
        // The cursor rests on the line below the block: the block may take every row but one.
        const int room = std::max(console_.rows() - 1 - (waiting_ ? 1 : 0), 1);
        std::string summaryLine;
        const auto shown = shownRows(room, summaryLine);
        std::size_t portWidth = 4;
        for (const Row* r : shown)
            portWidth = std::max(portWidth, columnsOf(escapeControls(r->port)));
        portWidth = std::min(portWidth, kPortWidthLimit);
        std::string text;
        if (drawn_ > 0) text += format("\x1b[%dA", drawn_);
        int lines = 0;
        const auto add = [&text, &lines](const std::string& line) {
            // Appended piece by piece: a chain of + here makes GCC 12 give a false -Wrestrict
            // warning.
            text += '\r';
            text += line;
            text += "\x1b[K\n";
            ++lines;
        };
        const auto width = static_cast<std::size_t>(std::max(columns - 1, 20));
        if (!summaryLine.empty()) add(fit(summaryLine, width, false));
        for (const Row* r : shown)
            add(rowText(*r, portWidth, columns));
        if (waiting_) {
            add(fit(count_ > 0 ? fill(tr("Waiting for devices ({} done of {}); Ctrl+C ends."),
                                      {std::to_string(done_), std::to_string(count_)})
                               : fill(tr("Waiting for devices ({} done); Ctrl+C ends."),
                                      {std::to_string(done_)}),
                    width, false));
        }
        if (drawn_ > lines) text += "\x1b[J";  // what was below last time
        drawn_ = lines;
        return text;
    }

    Console& console_;
    const bool live_;
    std::vector<Row> rows_;
    bool dirty_ = false;
    bool waiting_ = false;
    int count_ = 0;
    int done_ = 0;
    int drawn_ = 0;  // terminal lines drawn last time
    Clock::time_point lastDrawn_{};
};

}  // namespace

std::unique_ptr<Sink> boardSink(Console& console, bool live) {
    return std::make_unique<BoardSink>(console, live);
}

}  // namespace qv::flash
