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

// Counts the verdicts (of ports and beside them) and chooses the run's exit code: the worst code of
// a failed port; else success when at least one device was written or identified; else the worst
// code of a skipped port, the interruption, or NoDevice when no port was there at all. A hang-up
// makes a success HungUp: the run did not end as it was asked to.
void conclude(BatchSummary& summary);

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
// receiver of the events, which locks. A port's failure ends that port's session only; nothing
// more is sent to that port.
class Batch {
  public:
    // events: every port's events under its name, and the run's own. A port's Started comes from
    // the run's thread before its session starts, its Ended from the port's own thread when its
    // session is over; the session's events come in between, from the session's threads.
    Batch(RunEvents events, BatchOptions options);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    BatchSummary run();

  private:
    struct Running;
    void report(const std::string& port, Event event) {
        if (events_) events_(port, std::move(event));
    }
    void start(const std::string& port, bool found);
    void reap(bool all);
    bool handled(const std::string& port) const;
    void forgetLeft();
    std::uint64_t departuresOf(const std::string& port);

    const RunEvents events_;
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
