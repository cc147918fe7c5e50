// One port for a person: what happens on standard output, a progress bar redrawn in place on a
// terminal (plain progress lines at every tenth elsewhere), and on failure what went wrong and
// what to do on standard error.
#include "cli/outcome.h"
#include "cli/output/output.h"
#include "cli/texts.h"
#include "i18n/i18n.h"
#include "identify/identify.h"
#include "serial/line.h"

namespace qv::flash {
namespace {

using i18n::fill;
using i18n::tr;

class PortSink final : public Sink {
  public:
    // Terminal and escape support are read once, here. The width is asked for at every drawing, so
    // a resized terminal is taken into account.
    explicit PortSink(Console& console)
        : console_(console), terminal_(console.terminal()), escapes_(console.escapes()) {}

    void show(const std::string& port, const Event& e) override {
        std::visit([&](const auto& ev) { on(port, ev); }, e);
    }

    std::optional<Clock::time_point> redrawAt() const override {
        if (!barDirty_) return std::nullopt;
        return lastDrawn_ + kRedraw;
    }

    void redraw(Clock::time_point now) override { drawBar(now); }

  private:
    void out(const std::string& text) { console_.write(Console::Stream::Out, text); }
    void err(const std::string& text) { console_.write(Console::Stream::Err, text); }

    void on(const std::string& port, const event::Opened&) {
        out(fill(tr("Port {} opened ({} bit/s, 8N1); asking the device who it is.\n"),
                 {escapeControls(port), std::to_string(kLineRate)}));
    }
    void on(const std::string&, const event::Identified& e) {
        out(displayExcerpt(e.device.deviceText, kShownDeviceText) + "\n");
    }
    void on(const std::string&, const event::UploadStarted&) {
        out(fill(tr("Writing the firmware: {} pages, {} bytes.\n"),
                 {std::to_string(kPages), std::to_string(kImageSize)}));
        pages_ = 0;
        if (terminal_) drawBar(Clock::now());
    }
    void on(const std::string&, const event::Progress& e) { progress(e.pages, e.elapsed); }
    void on(const std::string&, const event::Finished& e) {
        progress(kPages, e.elapsed);
        if (terminal_) drawBar(Clock::now());
        endBar();
    }

    void progress(std::int32_t pages, Clock::duration elapsed) {
        pages_ = pages;
        elapsed_ = elapsed;
        if (terminal_) {
            barDirty_ = true;
            return;
        }
        // Plain lines: one at every tenth of the image.
        const auto figures = progressFigures(pages, elapsed);
        const int tenth = static_cast<int>(figures.percent / 10.0);
        if (pages == 0 || tenth <= lastTenth_) return;
        lastTenth_ = tenth;
        out(progressLine(figures) + "\n");
    }
    void on(const std::string&, const event::Failed&) { endBar(); }
    void on(const std::string&, const event::Ended& e) {
        endBar();
        const Diagnosis d = diagnose(e.outcome);
        const OutcomeInfo& info = outcomeInfo(d.outcome);
        const std::string closing =
            info.closing.empty() ? d.message : fill(tr(info.closing.data()), {d.message});
        if (verdictInfo(d.verdict).done) {
            out(closing);
            return;
        }
        std::string text;
        // The device's own words first, as the window shows them.
        if (info.code == ExitCode::NoDevice)
            text += std::string(IdentificationUnit::kNotFoundText) + "\n";
        text += closing + '\n';
        if (!d.hint.empty()) text += hintLine(d.hint) + "\n";
        err(text);
    }
    void on(const std::string&, const event::Note& e) { err(noteLine(e.text) + "\n"); }
    // What one port's lines do not show.
    template <class Other>
    void on(const std::string&, const Other&) {}

    void drawBar(Clock::time_point now) {
        lastDrawn_ = now;
        barDirty_ = false;
        barShown_ = true;
        const std::string bar =
            progressBar(progressFigures(pages_, elapsed_), console_.columns() - 1);
        if (escapes_) {
            // Back to the start of the line, draw, clear what an older, longer line left.
            out("\r" + bar + "\x1b[K");
        } else {
            // A console without escape sequences: spaces clear what an older line left.
            std::string text = "\r" + bar;
            if (bar.size() < drawnWidth_) text.append(drawnWidth_ - bar.size(), ' ');
            out(text);
        }
        drawnWidth_ = bar.size();
    }

    void endBar() {
        // Lets several events call this safely in a row: only the first ends the line, and the
        // others add no blank lines.
        if (!barShown_) return;
        out("\n");
        barShown_ = false;
        // A redraw still pending would otherwise draw the bar again below the closed line.
        barDirty_ = false;
    }

    Console& console_;
    const bool terminal_;
    const bool escapes_;
    std::int32_t pages_ = 0;
    Clock::duration elapsed_{};
    Clock::time_point lastDrawn_{};
    bool barShown_ = false;
    bool barDirty_ = false;
    std::size_t drawnWidth_ = 0;
    // The highest tenth already printed as a plain line; unused on a terminal.
    int lastTenth_ = 0;
};

}  // namespace

std::unique_ptr<Sink> portSink(Console& console) {
    return std::make_unique<PortSink>(console);
}

}  // namespace qv::flash
