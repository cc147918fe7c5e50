// Under --wait the flasher runs for days on a production line: what a device's session leaves
// behind must not pile up. Five hundred identify-only sessions, one simulated device after the
// other on a pseudo-terminal, each plugged in once its predecessor has been reported gone, run
// through the run over many ports and the flasher's own output (JSON and the plain board, into
// /dev/null); the bytes that malloc counts in use (every arena) after session 50 and after
// session 500 differ by less than 64 KB.
//
// Left out of the sanitizer builds, whose allocators keep freed memory back on purpose.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.h"
#include "sim/sim.h"
#include "support/wait.h"

namespace qv::flash {
namespace {

using namespace std::chrono_literals;

constexpr int kSessions = 500;
constexpr int kMeasuredFrom = 50;
constexpr std::size_t kAllowedGrowth = 64 * 1024;

std::size_t bytesInUse() {
    return mallinfo2().uordblks;
}

// Standard output into /dev/null while the object lives: the flasher's output goes there.
class QuietStdout {
  public:
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    const int saved_;
};

// The run's events on their way to the output, with the moments the test waits for counted.
class Counting final {
  public:
    explicit Counting(Output& output) : output_(output) {}

    void operator()(const std::string& port, Event e) {
        const auto* ended = std::get_if<event::Ended>(&e);
        const bool identified =
            ended != nullptr && ended->outcome.verdict == PortVerdict::Identified;
        const bool left = std::holds_alternative<event::Left>(e);
        output_.post(port, std::move(e));
        std::lock_guard lock(mutex_);
        ended_ += ended != nullptr;
        identified_ += identified;
        left_ += left;
        changed_.notify_all();
    }

    bool waitEnded(int count) { return waitFor(ended_, count); }
    bool waitLeft(int count) { return waitFor(left_, count); }
    int identified() {
        std::lock_guard lock(mutex_);
        return identified_;
    }

  private:
    bool waitFor(const int& counter, int count) {
        std::unique_lock lock(mutex_);
        return test::waitUntil(
            changed_, lock, [&] { return counter >= count; }, 20s);
    }

    Output& output_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int ended_ = 0;
    int left_ = 0;
    int identified_ = 0;
};

TEST(WaitMemory, FiveHundredSessionsLeaveNothingBehind) {
    std::size_t atMeasureStart = 0;
    std::size_t atEnd = 0;
    int identified = 0;
    BatchSummary summary;
    {
        QuietStdout quiet;
        Console console;
        std::vector<std::unique_ptr<Sink>> sinks;
        sinks.push_back(jsonSink(console, true));
        sinks.push_back(boardSink(console, false));
        Output output(std::move(sinks));
        Counting counting(output);

        std::mutex portMutex;
        std::vector<std::string> plugged;  // the port of the device plugged in now, if any
        BatchOptions options;
        options.wait = true;
        options.flash.identifyOnly = true;
        options.flash.identifyTimeout = 5s;
        // The test's own list of ports changes without a report from the system (which comes
        // when the device's terminal is made, before the list has it): looked at often.
        options.rescan = 20ms;
        Interruption stop;
        options.flash.interruption = &stop;
        options.listPorts = [&] {
            std::lock_guard lock(portMutex);
            return plugged;
        };
        Batch line(std::ref(counting), options);
        auto run = std::async(std::launch::async, [&line] { return line.run(); });

        for (int session = 1; session <= kSessions; ++session) {
            auto device = std::make_unique<sim::Device>(sim::Options{});
            device->start();
            {
                std::lock_guard lock(portMutex);
                plugged = {device->portPath()};
            }
            ASSERT_TRUE(counting.waitEnded(session)) << "session " << session << " did not end";
            {
                std::lock_guard lock(portMutex);
                plugged.clear();
            }
            device.reset();
            ASSERT_TRUE(counting.waitLeft(session)) << "device " << session << " never left";
            // Nothing is under way now: no session, no device, nothing left to write.
            ASSERT_EQ(output.drain(nullptr, 0s), Output::Drain::Written);
            if (session == kMeasuredFrom) atMeasureStart = bytesInUse();
            if (session == kSessions) atEnd = bytesInUse();
        }
        stop.raise();
        ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
        summary = run.get();
        identified = counting.identified();
    }
    EXPECT_EQ(identified, kSessions);
    EXPECT_EQ(summary.identified, kSessions);
    EXPECT_EQ(summary.failed + summary.skipped, 0);
    const auto growth = static_cast<long long>(atEnd) - static_cast<long long>(atMeasureStart);
    RecordProperty("bytes_in_use_at_session_50", std::to_string(atMeasureStart));
    RecordProperty("growth_bytes_per_session",
                   std::to_string(growth / (kSessions - kMeasuredFrom)));
    EXPECT_LT(growth, static_cast<long long>(kAllowedGrowth))
        << "from session " << kMeasuredFrom << " to " << kSessions << " the memory in use grew "
        << growth << " bytes (" << growth / (kSessions - kMeasuredFrom) << " a session)";
}

}  // namespace
}  // namespace qv::flash
