// quorvalinda-bench: one whole upload through the flasher against a device on the given port,
// measured from the inside: the upload's wall and CPU time, the tool's reaction time per page
// (the page acknowledgement received -> the next page's last byte written), and the upload's
// time over the time the bytes themselves need on a 38462 bit/s 8N1 line.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace {

using qv::flash::Clock;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

class Measurements final : public qv::flash::FlashObserver {
  public:
    Measurements() {
        reactions_.reserve(qv::flash::kPages);
        intervals_.reserve(qv::flash::kPages);
    }

    void uploadStarted(Clock::time_point when) override {
        std::lock_guard lock(mutex_);
        started_ = when;
        cpuAtStart_ = cpuSeconds();
        uploading_ = true;
        armed_ = false;
    }
    void pieceReceived(const std::string&, Clock::time_point when) override {
        std::lock_guard lock(mutex_);
        if (!uploading_) return;
        if (pieceAt_ != Clock::time_point{}) intervals_.push_back(when - pieceAt_);
        pieceAt_ = when;
        writtenSincePiece_ = 0;
        armed_ = true;
    }
    void bytesWritten(const std::string& bytes, Clock::time_point when) override {
        std::lock_guard lock(mutex_);
        if (!armed_) return;
        writtenSincePiece_ += bytes.size();
        if (writtenSincePiece_ >= 256) {
            reactions_.push_back(when - pieceAt_);
            armed_ = false;
        }
    }
    void finished(const std::string&, Clock::time_point when) override {
        std::lock_guard lock(mutex_);
        finishedAt_ = when;
        cpuAtFinish_ = cpuSeconds();
        uploading_ = false;
    }

    struct Figures {
        double wallSeconds = 0;
        double cpuSeconds = 0;
        std::vector<double> reactionsMs;  // sorted
        std::vector<double> intervalsMs;  // between one answer and the next, sorted
    };
    Figures figures() {
        std::lock_guard lock(mutex_);
        Figures f;
        f.wallSeconds = std::chrono::duration<double>(finishedAt_ - started_).count();
        f.cpuSeconds = cpuAtFinish_ - cpuAtStart_;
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
    double cpuAtStart_ = 0;
    double cpuAtFinish_ = 0;
    std::vector<Clock::duration> reactions_;
    std::vector<Clock::duration> intervals_;
};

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
    CLI11_PARSE(app, argc, argv);

    Measurements measurements;
    qv::flash::FlashResult result;
    {
        qv::flash::Flasher flasher(measurements);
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
    const auto f = measurements.figures();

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
        "(%.0f%% of wall)\n",
        label.c_str(), f.reactionsMs.size() + 1, f.wallSeconds, f.cpuSeconds,
        f.wallSeconds > 0 ? 100.0 * f.cpuSeconds / f.wallSeconds : 0.0);
    std::printf(
        "%s: reaction per page (answer received -> next page's last byte written), %zu "
        "pages: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
        label.c_str(), f.reactionsMs.size(), percentile(f.reactionsMs, 0.5),
        percentile(f.reactionsMs, 0.99), f.reactionsMs.empty() ? 0.0 : f.reactionsMs.back());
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
