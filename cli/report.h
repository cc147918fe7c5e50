// What quorvalinda-flash shows: for a person (a progress bar on a terminal, plain lines
// elsewhere), for a program (one JSON object a line), and the wire trace.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"

namespace qv::flash {

// Hands every event to several observers in turn.
class ObserverList final : public FlashObserver {
  public:
    void add(FlashObserver& observer) { observers_.push_back(&observer); }

    void portOpened(const std::string& port) override;
    void identified(const DeviceInfo& device) override;
    void notRecognised(const std::string& piece) override;
    void uploadStarted(Clock::time_point when) override;
    void progress(std::int32_t pagesAcknowledged) override;
    void pieceReceived(const std::string& bytes, Clock::time_point when) override;
    void bytesWritten(const std::string& bytes, Clock::time_point when) override;
    void writeCut(std::size_t taken, std::size_t size, Clock::time_point when) override;
    void finished(const std::string& finalAnswerHex, Clock::time_point when) override;
    void failed(const UploadFailure& failure) override;

  private:
    std::vector<FlashObserver*> observers_;
};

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

class HumanReporter final : public FlashObserver {
  public:
    // terminal: draw a progress bar on out (redrawn in place) instead of plain lines.
    HumanReporter(std::FILE* out, std::FILE* err, bool terminal, int columns = 80);

    void portOpened(const std::string& port) override;
    void identified(const DeviceInfo& device) override;
    void uploadStarted(Clock::time_point when) override;
    void progress(std::int32_t pagesAcknowledged) override;
    void finished(const std::string& finalAnswerHex, Clock::time_point when) override;
    void failed(const UploadFailure& failure) override;

    // The closing lines: what happened and, on failure, what to do.
    void result(const FlashResult& result);

  private:
    void show(std::int32_t pages, bool force);
    void endBar();

    std::mutex mutex_;
    std::FILE* out_;
    std::FILE* err_;
    const bool terminal_;
    const int columns_;
    Clock::time_point start_{};
    Clock::time_point lastDrawn_{};
    bool barShown_ = false;
    int lastTenth_ = 0;
};

class JsonReporter final : public FlashObserver {
  public:
    using Sink = std::function<void(const std::string& line)>;
    // port: carried by every event as "port" (none when empty).
    explicit JsonReporter(std::FILE* out, std::string port = {});
    // Hands every line (without its line end) to sink instead of writing it.
    JsonReporter(Sink sink, std::string port);

    void portOpened(const std::string& port) override;
    void identified(const DeviceInfo& device) override;
    void notRecognised(const std::string& piece) override;
    void uploadStarted(Clock::time_point when) override;
    void progress(std::int32_t pagesAcknowledged) override;
    void finished(const std::string& finalAnswerHex, Clock::time_point when) override;
    void failed(const UploadFailure& failure) override;

    // verdict: for a run over many ports, how the port counts ("written", "failed", "skipped").
    void result(const FlashResult& result, std::string_view verdict = {});
    void ports(const std::vector<PortDescription>& ports);

  private:
    void emit(const nlohmann::ordered_json& event);

    std::mutex mutex_;
    Sink sink_;
    std::string port_;
    Clock::time_point start_{};
};

// Every byte on the wire, both ways (what the system took, for writes), with the time since the
// previous line, in hex and as printable text; a write the system did not take whole is said.
// Consecutive writes of one byte each share a line, 16 to a line, as long as they follow each other
// within a few milliseconds.
class TraceWriter final : public FlashObserver {
  public:
    explicit TraceWriter(std::FILE* err);
    ~TraceWriter() override;

    void pieceReceived(const std::string& bytes, Clock::time_point when) override;
    void bytesWritten(const std::string& bytes, Clock::time_point when) override;
    void writeCut(std::size_t taken, std::size_t size, Clock::time_point when) override;
    void flush();

  private:
    void add(char direction, const std::string& bytes, Clock::time_point when, bool merge);
    void flushLocked();

    std::mutex mutex_;
    std::FILE* err_;
    std::optional<Clock::time_point> previous_;
    char pendingDirection_ = 0;
    std::string pending_;
    Clock::time_point pendingStart_{};
    Clock::time_point pendingLast_{};
};

// One trace line: "+0.001234 s  TX  56 45 52 53  |VERS|".
// A continuation line (no delta) leaves the time column blank.
std::string traceLine(std::optional<double> deltaSeconds, char direction, std::string_view bytes);

// What quorvalinda-flash shows for a run over many ports: on a terminal one live line per port,
// redrawn in place (plain ANSI cursor movement); elsewhere plain event lines, each prefixed by
// its port; or one JSON object a line, each with its port. A thread of its own does the writing,
// so that a slow terminal or pipe never holds up a port's session.
class LineBoard final : public LineReporter {
  public:
    enum class Mode { Terminal, Plain, Json };
    LineBoard(std::FILE* out, Mode mode, int columns = 80);
    ~LineBoard() override;
    LineBoard(const LineBoard&) = delete;
    LineBoard& operator=(const LineBoard&) = delete;

    FlashObserver& portStarted(const std::string& port) override;
    void portEnded(const PortOutcome& outcome) override;
    void portLeft(const std::string& port) override;
    void summary(const LineSummary& summary) override;
    // A note for a person (not shown in --json).
    void note(const std::string& text) override;
    // --wait: show a status line with the devices done (and the count to reach, unless 0).
    void showWaiting(int count);

    // One port's live line for a terminal of the given width.
    struct Row {
        std::string port;
        std::string device;  // model and version, escaped
        std::string state;   // identifying, writing, or how the run ended
        std::int32_t pages = 0;
        double bytesPerSecond = 0;
        bool bar = false;  // progress and speed shown (while writing, and after a success)
    };
    static std::string rowText(const Row& row, std::size_t portWidth, int columns);

  private:
    class Feed;
    void post(std::string line);
    void changed();
    void writer();
    std::string frame();  // the terminal's lines, under mutex_
    Row& row(const std::string& port);

    std::FILE* out_;
    const Mode mode_;
    const int columns_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    std::vector<Row> rows_;
    std::vector<std::unique_ptr<Feed>> feeds_;
    bool waitingShown_ = false;
    int count_ = 0;
    int done_ = 0;
    int drawn_ = 0;  // terminal lines drawn last time
    bool dirty_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest exists
};

}  // namespace qv::flash
