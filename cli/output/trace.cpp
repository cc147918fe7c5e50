// The wire trace: every byte both ways, with the time since the previous line, in hex and as
// printable text. Consecutive writes of one byte each share a line, 16 to a line, as long as
// they follow each other within a few milliseconds.
#include "cli/output/output.h"
#include "i18n/i18n.h"

namespace qv::flash {
namespace {

// This is both the width of a printed line and the cap on a merged run: add flushes at the
// sixteenth byte, so a merged run fills one line at most.
constexpr std::size_t kBytesPerLine = 16;
// Measured from the latest byte joined, not from the start of the run, so a steady trickle can
// keep one line open for up to 15 gaps, 75 ms in all.
constexpr auto kMergeGap = std::chrono::milliseconds(5);

// Holds back at most one run of bytes. Each event that prints something else calls flush first,
// which keeps the output in the order the events came.
class TraceSink final : public Sink {
  public:
    explicit TraceSink(Console& console) : console_(console) {}

    void show(const std::string&, const Event& e) override {
        if (const auto* wire = std::get_if<event::Wire>(&e)) return add(*wire);
        if (const auto* cut = std::get_if<event::WriteCut>(&e)) {
            // The waiting run goes out before delta is taken, because flush moves previous_ to the
            // start of that run.
            flush();
            const double delta =
                previous_ ? std::chrono::duration<double>(cut->when - *previous_).count() : 0.0;
            previous_ = cut->when;
            console_.write(Console::Stream::Err,
                           traceLine(delta, '>', "") + "  " +
                               i18n::fill(i18n::tr("write cut short: the system took {} of {} "
                                                   "bytes"),
                                          {std::to_string(cut->taken), std::to_string(cut->size)}) +
                               "\n");
            return;
        }
        if (const auto* line = std::get_if<event::Line>(&e)) {
            flush();
            // A rate of 0 stands for a rate that could not be read back, so it is put in words.
            const std::string rate =
                line->facts.rate == 0
                    ? std::string(i18n::tr("not read back"))
                    : i18n::fill(i18n::tr("{} bit/s"), {std::to_string(line->facts.rate)});
            console_.write(
                Console::Stream::Err,
                i18n::fill(i18n::tr("line as the driver reads it back: {}, low "
                                    "latency {}\n"),
                           {rate, line->facts.lowLatency ? i18n::tr("on") : i18n::tr("off")}));
            return;
        }
        if (const auto* dropped = std::get_if<event::TraceDropped>(&e)) {
            flush();
            console_.write(Console::Stream::Err,
                           i18n::fill(i18n::tr("… {} trace lines dropped: the output was slower "
                                               "than the line\n"),
                                      {std::to_string(dropped->lines)}));
            return;
        }
        // A port's end: what waits goes out.
        if (std::holds_alternative<event::Ended>(e)) flush();
    }

  private:
    void add(const event::Wire& w) {
        // After a flush pending_ is empty and direction_ is 0, so a byte with a real direction
        // starts a new run however soon it follows.
        const bool joins = w.merge && direction_ == w.direction &&
                           pending_.size() < kBytesPerLine && w.when - last_ <= kMergeGap;
        if (!joins) {
            flush();
            direction_ = w.direction;
            start_ = w.when;
        }
        pending_ += w.bytes;
        last_ = w.when;
        // Pieces and multi-byte writes are never joined with what follows.
        if (!w.merge || pending_.size() >= kBytesPerLine) flush();
    }

    // Prints the waiting run and leaves nothing pending. A piece of 20 bytes becomes a line of 16
    // with the delta and a continuation of 4 with a blank time column.
    void flush() {
        if (direction_ == 0) return;
        const double delta =
            previous_ ? std::chrono::duration<double>(start_ - *previous_).count() : 0.0;
        // The next delta counts from the first byte of this run, not from its last.
        previous_ = start_;
        std::string text;
        // The loop below does nothing for an empty piece, so its line is made here.
        if (pending_.empty()) text = traceLine(delta, direction_, "") + "\n";
        for (std::size_t i = 0; i < pending_.size(); i += kBytesPerLine) {
            text += traceLine(i == 0 ? std::optional<double>(delta) : std::nullopt, direction_,
                              std::string_view(pending_).substr(i, kBytesPerLine));
            text += '\n';
        }
        console_.write(Console::Stream::Err, text);
        direction_ = 0;
        pending_.clear();
    }

    Console& console_;
    std::optional<Clock::time_point> previous_;
    // 0 means nothing is waiting; flush relies on it, since pending_ may be empty for a real
    // event.
    char direction_ = 0;
    std::string pending_;
    Clock::time_point start_{};
    Clock::time_point last_{};
};

}  // namespace

std::unique_ptr<Sink> traceSink(Console& console) {
    return std::make_unique<TraceSink>(console);
}

}  // namespace qv::flash
