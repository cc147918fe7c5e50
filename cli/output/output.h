// The flasher's one output path. Runs post their events (cli/events.h); a writer thread of its
// own hands them to the sinks (the terminal board, plain lines, JSON, the wire trace), which
// alone write to the console. A console that takes nothing therefore holds up the writer only:
// never an upload, its time-out or its verdict. What may wait is bounded: progress is
// coalesced (only the newest unsent count of a port is kept), trace lines beyond a backlog are
// dropped and counted, everything else is kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli/console.h"
#include "cli/flasher.h"

namespace qv::flash {

// A live line (the progress bar, the board's rows) is redrawn at most this often.
inline constexpr std::chrono::milliseconds kRedraw{100};

// Shows events. Called on the writer thread only.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void show(const std::string& port, const Event& event) = 0;
    // Live lines: when they want drawing next (none: nothing to draw), and the drawing.
    virtual std::optional<Clock::time_point> redrawAt() const { return std::nullopt; }
    virtual void redraw(Clock::time_point /*now*/) {}
};

class Output {
  public:
    // How many trace lines may wait before more are dropped.
    static constexpr std::size_t kTraceBacklog = 16384;

    explicit Output(std::vector<std::unique_ptr<Sink>> sinks);
    // Writes what is left, then ends the writer thread. Never call it while the console may
    // take nothing (see drain()).
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // From any thread; never waits for the console. A run's events go here as they are
    // (RunEvents).
    void post(std::string port, Event event);

    // Waits until everything posted has been written and drawn. Once the interruption is raised
    // (now or before), waits `grace` at most.
    enum class Drain {
        Written,      // everything, without an interruption
        Interrupted,  // everything, but the interruption was raised
        Stuck,        // the interruption was raised, and the console took nothing for `grace`
    };
    Drain drain(const Interruption* interruption, Clock::duration grace);

  private:
    bool idle() const;  // under mutex_
    void writer();

    std::vector<std::unique_ptr<Sink>> sinks_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, Event>> queue_;
    std::size_t traceWaiting_ = 0;
    std::size_t traceDropped_ = 0;
    bool busy_ = false;
    bool redrawDue_ = false;
    bool stopping_ = false;
    int drainers_ = 0;    // calls of drain() waiting for the writer to be idle
    Wakeup idle_;         // the writer has nothing left to do
    std::thread thread_;  // last: it starts once the rest exists
};

// ---- what the sinks share -----------------------------------------------------------------------

// Rate and time left of an upload, from the pages acknowledged so far.
struct ProgressFigures {
    std::int32_t pages = 0;  // acknowledged, 0 to kPages
    double percent = 0;
    double bytesPerSecond = 0;
    std::optional<double> secondsLeft;  // unknown until a rate is known
};
ProgressFigures progressFigures(std::int32_t pagesAcknowledged, Clock::duration elapsed);
// One progress line without the bar: " 512/1016 pages  50%  3.8 kB/s  0:34 left".
std::string progressText(const ProgressFigures& figures);
// The whole bar line for a terminal of the given width (no line end).
std::string progressBar(const ProgressFigures& figures, int columns);
// One trace line: "+0.001234 s  TX  56 45 52 53  |VERS|". A continuation line (no delta) leaves
// the time column blank.
std::string traceLine(std::optional<double> deltaSeconds, char direction, std::string_view bytes);
// A count of units of 10^-places as a decimal number, from its digits: (30, 2) is "0.30",
// (3018, 3) is "3.018". Written into JSON as it is, so that no binary rounding shows.
std::string fixedDecimal(std::int64_t units, int places);
// The event --list --json shows for each port, with its line end.
std::string jsonPortLine(const PortDescription& port);
// The frames of our lines: "progress: …", "note: …", "hint: …".
std::string progressLine(const ProgressFigures& figures);
std::string noteLine(const std::string& text);
std::string hintLine(const std::string& hint);
// printf into a string (our own patterns only).
std::string format(const char* pattern, ...);

// ---- the sinks (cli/output/*.cpp) -------------------------------------------------------------

// One JSON object a line on standard output, each naming its port. summary: also the run's
// summary event (a run over many ports).
std::unique_ptr<Sink> jsonSink(Console& console, bool summary);
// One port for a person: a progress bar redrawn in place on a terminal, plain lines elsewhere;
// failures and hints on standard error.
std::unique_ptr<Sink> portSink(Console& console);
// Many ports for a person: on a terminal one live line per port, redrawn in place and never
// taller than the terminal; elsewhere plain lines, each prefixed by its port.
std::unique_ptr<Sink> boardSink(Console& console, bool live);
// Every byte on the wire, both ways, on standard error.
std::unique_ptr<Sink> traceSink(Console& console);

}  // namespace qv::flash
