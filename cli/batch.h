// Many ports at once, and one port as a batch of one: a Flasher on a thread of its own for each
// port, the verdicts, the exit code, and --wait's looking again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "cli/flasher.h"

namespace qv::flash {

// How often --wait looks at the ports again by default, whether or not the system reports new
// ones.
inline constexpr std::chrono::milliseconds kRescan{250};

// What became of one port.
enum class PortVerdict {
    Written,     // identified and written
    Identified,  // identified, nothing written (--identify-only)
    Failed,      // a named port without a device, a failed upload, an interruption
    Skipped,     // a port found by looking (--all, --wait) that has no device to write
};

struct PortOutcome {
    FlashResult result;
    PortVerdict verdict = PortVerdict::Failed;
};

// The verdict on one port's run: found marks a port found by looking (not named), where a port
// without a device is skipped instead of failed.
PortVerdict verdictOf(const FlashResult& result, bool found);

struct BatchSummary {
    // In the order the runs ended. Under --wait, which runs for days, only the ports that were
    // not written or identified (those the summary lists): the others are counted in
    // writtenUnlisted and identifiedUnlisted.
    std::vector<PortOutcome> ports;
    int writtenUnlisted = 0;
    int identifiedUnlisted = 0;
    int written = 0;
    int identified = 0;
    int failed = 0;
    int skipped = 0;
    Clock::duration elapsed{};
    bool interrupted = false;  // Ctrl+C or a request to terminate ended the run
    bool hungUp = false;       // the terminal went away: no new device was begun after it
    ExitCode code = ExitCode::NoDevice;
};
// Counts the verdicts (of ports and beside them) and chooses the run's exit code: the worst code of
// a failed port; else success when at least one device was written or identified; else the worst
// code of a skipped port, the interruption, or NoDevice when no port was there at all. A hang-up
// makes a success HungUp: the run did not end as it was asked to.
void conclude(BatchSummary& summary);

// What a run over many ports tells its front end. portStarted is called on the run's own
// thread before the port's session starts; the observer it returns gets that session's events
// (from the session's threads) and must live until portEnded of that session, which ends its use
// (a port has one session at a time). portEnded comes from the port's own thread, the rest from
// the run's thread.
class BatchReporter {
  public:
    virtual ~BatchReporter() = default;
    virtual FlashObserver& portStarted(const std::string& port) = 0;
    virtual void portEnded(const PortOutcome& outcome) = 0;
    // --wait: a port that was dealt with has gone (its device left); it may be written again.
    virtual void portLeft(const std::string& /*port*/) {}
    virtual void note(const std::string& /*text*/) {}  // something a person should know
    virtual void summary(const BatchSummary& summary) = 0;
};

struct BatchOptions {
    FlashOptions flash;  // for every port; the interruption ends the whole run
    // Raised when the terminal goes away: the sessions in progress go on to their end, no new
    // one begins. None: not watched.
    const Interruption* hangUp = nullptr;
    std::vector<std::string> ports;  // named ports (--port); empty: every port listed
    bool wait = false;  // keep looking for new devices until interrupted or count is reached
    int count = 0;      // with wait: end once this many devices are done (0: no limit)
    std::chrono::milliseconds rescan = kRescan;  // how often the ports are looked at again
    UploadGuard guard;
    // The ports present and free now; by default listSerialPorts(flash.serial).
    std::function<std::vector<std::string>()> listPorts;
    // Whether the port's node is there, and which device it is, without opening it (0: absent).
    // By default deviceOf.
    std::function<std::uint64_t(const std::string&)> identity;
    // The image every session sends.
    std::span<const std::uint8_t> image = embeddedImage();
};

// Many ports at once (one port is a batch of one), each with a session of its own (its own port,
// units, tick timer and reader thread) on a thread of its own; they share nothing mutable but the
// reporter, which locks. A port's failure ends that port's session only; nothing more is sent to
// that port.
class Batch {
  public:
    Batch(BatchReporter& reporter, BatchOptions options);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    BatchSummary run();

  private:
    struct Running;
    void start(const std::string& port, bool found);
    void reap(bool all);
    bool handled(const std::string& port) const;
    void forgetLeft();
    std::uint64_t departuresOf(const std::string& port);

    BatchReporter& reporter_;
    BatchOptions options_;
    Wakeup wakeup_;  // a session ended, or the system reported a change of ports
    std::mutex mutex_;
    std::vector<std::unique_ptr<Running>> running_;
    struct Dealt {
        std::string port;
        std::uint64_t identity = 0;
        std::uint64_t departures = 0;  // as counted when its session started
    };
    PortChanges* changes_ = nullptr;  // --wait: the system's reports, while run() runs
    std::vector<Dealt> dealt_;        // --wait: ports whose device has not left yet
    BatchSummary summary_;
    int devicesDone_ = 0;  // identified devices whose run ended
    std::atomic<bool> hungUp_{false};
};

}  // namespace qv::flash
