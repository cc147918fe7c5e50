// quorvalinda-bench: one whole upload through the flasher against a device on the given port,
// measured from the inside: the upload's wall and CPU time, the tool's reaction time per page,
// and the upload's time over the time the bytes themselves need on a 38462 bit/s 8N1 line.
// The reaction is measured two ways: from the moment the device had written its answer (the
// simulated device's --answer-times file) to the next page's first byte written, which is what
// the line sees; and, as before, from the piece handed over by the port to the next page's last
// byte written, which leaves out whatever the port waited before handing the piece over.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.h"
#include "cli/cli.h"

namespace {

using qv::flash::Clock;

using qv::bench::CpuTime;
using qv::bench::cpuTime;

// Takes the flasher's events (with the wire's) and keeps the moments measured.
class Measurements final {
  public:
    Measurements() {
        reactions_.reserve(qv::flash::kPages);
        intervals_.reserve(qv::flash::kPages);
    }

    void operator()(const qv::flash::Event& e) {
        namespace event = qv::flash::event;
        if (std::holds_alternative<event::UploadStarted>(e)) uploadStarted(Clock::now());
        if (const auto* wire = std::get_if<event::Wire>(&e)) {
            if (wire->direction == '<')
                pieceReceived(wire->when);
            else
                bytesWritten(wire->bytes, wire->when);
        }
        if (std::holds_alternative<event::Finished>(e)) finished(Clock::now());
    }

    void uploadStarted(Clock::time_point when) {
        std::lock_guard lock(mutex_);
        started_ = when;
        cpuAtStart_ = cpuTime();
        uploading_ = true;
        armed_ = false;
    }
    void pieceReceived(Clock::time_point when) {
        std::lock_guard lock(mutex_);
        if (!uploading_) return;
        if (pieceAt_ != Clock::time_point{}) intervals_.push_back(when - pieceAt_);
        pieceAt_ = when;
        writtenSincePiece_ = 0;
        armed_ = true;
    }
    void bytesWritten(const std::string& bytes, Clock::time_point when) {
        std::lock_guard lock(mutex_);
        if (uploading_) ++writes_;
        if (!armed_) return;
        // A page goes out in one write: its first byte has been taken when the write returns.
        if (writtenSincePiece_ == 0) firstBytes_.push_back(when);
        writtenSincePiece_ += bytes.size();
        if (writtenSincePiece_ >= 256) {
            reactions_.push_back(when - pieceAt_);
            armed_ = false;
        }
    }
    void finished(Clock::time_point when) {
        std::lock_guard lock(mutex_);
        finishedAt_ = when;
        cpuAtFinish_ = cpuTime();
        uploading_ = false;
    }

    struct Figures {
        double wallSeconds = 0;
        double cpuSeconds = 0;
        CpuTime cpu;
        std::vector<double> reactionsMs;  // sorted
        std::vector<double> intervalsMs;  // between one answer and the next, sorted
        // From the device's answer on the line to the next page's first byte, sorted; empty
        // without the device's answer times.
        std::vector<double> fromArrivalMs;
        std::size_t writes = 0;  // the port's writes between Start and Finished
    };
    // answers: when the device had written each page's answer, in order.
    Figures figures(const std::vector<Clock::time_point>& answers) {
        std::lock_guard lock(mutex_);
        Figures f;
        for (std::size_t i = 0; i < answers.size() && i < firstBytes_.size(); ++i) {
            f.fromArrivalMs.push_back(
                std::chrono::duration<double, std::milli>(firstBytes_[i] - answers[i]).count());
        }
        std::sort(f.fromArrivalMs.begin(), f.fromArrivalMs.end());
        f.wallSeconds = std::chrono::duration<double>(finishedAt_ - started_).count();
        f.cpu = cpuAtFinish_ - cpuAtStart_;
        f.cpuSeconds = f.cpu.total();
        f.writes = writes_;
        for (const auto r : reactions_) {
            f.reactionsMs.push_back(std::chrono::duration<double, std::milli>(r).count());
        }
        std::sort(f.reactionsMs.begin(), f.reactionsMs.end());
        for (const auto i : intervals_) {
            f.intervalsMs.push_back(std::chrono::duration<double, std::milli>(i).count());
        }
        std::sort(f.intervalsMs.begin(), f.intervalsMs.end());
        return f;
    }

  private:
    std::mutex mutex_;
    bool uploading_ = false;
    bool armed_ = false;
    Clock::time_point started_{};
    Clock::time_point finishedAt_{};
    Clock::time_point pieceAt_{};
    std::size_t writtenSincePiece_ = 0;
    std::size_t writes_ = 0;
    CpuTime cpuAtStart_;
    CpuTime cpuAtFinish_;
    std::vector<Clock::duration> reactions_;
    std::vector<Clock::duration> intervals_;
    std::vector<Clock::time_point> firstBytes_;  // the first byte written after each piece
};

// The simulated device's answer times (nanoseconds of the monotonic clock, one a line), which it
// writes when its run ends, shortly after ours: waits up to 30 s for `count` of them.
std::vector<Clock::time_point> readAnswerTimes(const std::string& path, std::size_t count) {
    std::vector<Clock::time_point> times;
    for (int attempt = 0; attempt < 300; ++attempt) {
        times.clear();
        std::ifstream file(path);
        long long ns = 0;
        while (file >> ns)
            times.push_back(Clock::time_point(std::chrono::nanoseconds(ns)));
        if (times.size() >= count) return times;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return times;
}

// The value below which the given share of the sorted samples lies (nearest rank).
double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0;
    const auto rank =
        static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Measures one whole upload through the flasher against the device on a port."};
    app.name("quorvalinda-bench");
    std::string port;
    std::string label = "upload";
    app.add_option("-p,--port", port, "The device's port (a simulated device's pty)")->required();
    app.add_option("--label", label, "A name for this run in the output");
    std::string answerTimes;
    app.add_option("--answer-times", answerTimes,
                   "The file the simulated device writes its answer times to (--answer-times)");
    CLI11_PARSE(app, argc, argv);

    Measurements measurements;
    qv::flash::FlashResult result;
    {
        qv::flash::FlashOptions options;
        options.wire = true;
        qv::flash::Flasher flasher(std::ref(measurements), options);
        result = flasher.run(port);
    }
    if (result.code != qv::flash::ExitCode::Success) {
        std::fprintf(stderr, "%s: the upload did not succeed (exit code %d)\n", label.c_str(),
                     static_cast<int>(result.code));
        if (result.failure) {
            std::fprintf(stderr, "%s\n", qv::flash::describeFailure(*result.failure).c_str());
        }
        return 1;
    }
    std::vector<Clock::time_point> answers;
    if (!answerTimes.empty())
        answers = readAnswerTimes(answerTimes, static_cast<std::size_t>(qv::flash::kPages));
    // The answers that a page followed: all but the final one.
    if (!answers.empty()) answers.pop_back();
    const auto f = measurements.figures(answers);

    // The bytes that cross the line between Start and Finished, one after another (the device
    // answers only once a page is complete, and the next page waits for the answer): the image,
    // 2 CRC bytes after each of the first 1015 pages, the 4-byte final answer, and "PUSK".
    constexpr auto kPageAnswers = qv::flash::kPages - 1;
    constexpr double kLineBytes = static_cast<double>(qv::kImageSize) + kPageAnswers * 2.0 + 4 + 4;
    constexpr double kBitsPerByte = 10.0;  // start bit, 8 data bits, stop bit
    constexpr double kRate = 38462.0;
    const double lineSeconds = kLineBytes * kBitsPerByte / kRate;

    std::printf(
        "%s: %zu pages acknowledged, upload (Start to Finished) %.3f s wall, %.3f s CPU "
        "(%.0f%% of wall; user %.3f s, system %.3f s)\n",
        label.c_str(), f.reactionsMs.size() + 1, f.wallSeconds, f.cpuSeconds,
        f.wallSeconds > 0 ? 100.0 * f.cpuSeconds / f.wallSeconds : 0.0, f.cpu.user, f.cpu.system);
    std::printf(
        "%s: reaction per page as before (piece handed over by the port -> next page's last "
        "byte written), %zu "
        "pages: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
        label.c_str(), f.reactionsMs.size(), percentile(f.reactionsMs, 0.5),
        percentile(f.reactionsMs, 0.99), f.reactionsMs.empty() ? 0.0 : f.reactionsMs.back());
    if (!f.fromArrivalMs.empty()) {
        std::printf(
            "%s: reaction from the answer's arrival (device wrote its last byte -> next page's "
            "first byte written), %zu pages: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
            label.c_str(), f.fromArrivalMs.size(), percentile(f.fromArrivalMs, 0.5),
            percentile(f.fromArrivalMs, 0.99), f.fromArrivalMs.back());
    }
    std::printf("%s: result wall %.6f cpu %.6f\n", label.c_str(), f.wallSeconds, f.cpuSeconds);
    std::printf("%s: the port's writes between Start and Finished: %zu (pages: %d)\n",
                label.c_str(), f.writes, qv::flash::kPages);
    std::printf(
        "%s: line's own time = (%zu + %d*2 + 4 + 4) bytes * 10 bit / 38462 bit/s = "
        "%.3f s; upload / line = %.4f\n",
        label.c_str(), qv::kImageSize, kPageAnswers, lineSeconds, f.wallSeconds / lineSeconds);
    // One page and its answer, back to back on the line.
    constexpr int kPageSize = qv::UploadSequencer::kPageSize;
    const double pageLineMs = (kPageSize + 2.0) * kBitsPerByte / kRate * 1000;
    const auto slow = std::count_if(f.intervalsMs.begin(), f.intervalsMs.end(),
                                    [&](double ms) { return ms > 1.5 * pageLineMs; });
    std::printf(
        "%s: from one answer to the next, %zu pages: median %.3f ms (line's own: (%d + 2) "
        "bytes = %.3f ms), max %.3f ms, %ld over 1.5x the line's own\n",
        label.c_str(), f.intervalsMs.size(), percentile(f.intervalsMs, 0.5), kPageSize, pageLineMs,
        f.intervalsMs.empty() ? 0.0 : f.intervalsMs.back(), static_cast<long>(slow));
    return 0;
}
