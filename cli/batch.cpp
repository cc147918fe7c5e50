// A batch: a Flasher on a thread of its own for each port, the verdicts, the exit code, and
// --wait's looking again.
#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <utility>

#include "cli/batch.h"

#include "cli/outcome.h"
#include "cli/texts.h"

namespace qv::flash {
void conclude(BatchSummary& s) {
    s.written = s.writtenUnlisted;
    s.identified = s.identifiedUnlisted;
    s.failed = s.skipped = 0;
    std::optional<ExitCode> worstFailed;
    std::optional<ExitCode> worstSkipped;
    for (const auto& port : s.ports) {
        const ExitCode code = port.result.code;
        switch (port.verdict) {
            case PortVerdict::Written:
                ++s.written;
                break;
            case PortVerdict::Identified:
                ++s.identified;
                break;
            case PortVerdict::Failed:
                ++s.failed;
                worstFailed = worstFailed ? worseExitCode(*worstFailed, code) : code;
                break;
            case PortVerdict::Skipped:
                ++s.skipped;
                worstSkipped = worstSkipped ? worseExitCode(*worstSkipped, code) : code;
                break;
        }
    }
    if (worstFailed) {
        s.code = *worstFailed;
    } else if (s.written > 0 || s.identified > 0) {
        s.code = ExitCode::Success;
    } else if (worstSkipped) {
        s.code =
            s.interrupted ? worseExitCode(*worstSkipped, ExitCode::Interrupted) : *worstSkipped;
    } else {
        s.code = s.interrupted ? ExitCode::Interrupted : ExitCode::NoDevice;
    }
    if (s.hungUp && !s.interrupted) s.code = worseExitCode(s.code, ExitCode::HungUp);
}

// One port's session, run on a thread of its own.
struct Batch::Running {
    std::string port;
    bool found = false;
    std::uint64_t departures = 0;  // the port's device's departures when the session started
    // Set by the session only after outcome is complete, so a reader that sees true may use
    // outcome.
    std::atomic<bool> ended{false};
    PortOutcome outcome;
    std::thread thread;  // last: it starts once the rest exists
};

Batch::Batch(RunEvents events, BatchOptions options)
    : events_(std::move(events)), options_(std::move(options)) {
    if (!options_.listPorts) {
        options_.listPorts = [serial = options_.flash.serial] { return listSerialPorts(serial); };
    }
    if (!options_.identity) options_.identity = deviceOf;
}

Batch::~Batch() {
    // Destroying a std::thread that is still joinable ends the process, so sessions that run()
    // left behind are waited for here. After a normal run there are none.
    reap(true);
}

void Batch::start(const std::string& port, bool found) {
    auto running = std::make_unique<Running>();
    running->port = port;
    running->found = found;
    running->departures = departuresOf(port);
    report(port, event::Started{});
    Running& r = *running;
    const auto ended = [this, &r](FlashResult result) {
        r.outcome.result = std::move(result);
        r.outcome.verdict = verdictOf(r.outcome.result, r.found);
        report(r.port, event::Ended{r.outcome});
        r.ended.store(true);
        wakeup_.notify();
    };
    // A name is judged before the image: a bad name, a port that is not there and a device that
    // is no serial line get their own answer, from the system's account alone. Then the
    // placeholder rule, port by port. A refused port is never opened.
    const auto refuse = [&](FlashResult refused) {
        refused.port = port;
        ended(std::move(refused));
        running_.push_back(std::move(running));
    };
    if (SerialFailure failure = judgePort(port, options_.flash.serial);
        failure.error != SerialError::None) {
        FlashResult refused;
        refused.code = ExitCode::PortNotOpened;
        refused.openFailure = std::move(failure);
        refuse(std::move(refused));
        return;
    }
    if (!options_.flash.identifyOnly && !options_.guard.allows(port)) {
        FlashResult refused;
        refused.code = ExitCode::PlaceholderImage;
        refuse(std::move(refused));
        return;
    }
    try {
        r.thread = std::thread([this, &r, ended] {
            FlashResult result;
            result.port = r.port;
            try {
                Flasher flasher([this, &r](Event e) { report(r.port, std::move(e)); },
                                options_.flash, std::make_unique<TickTimer>(), options_.image);
                result = flasher.run(r.port);
            } catch (const std::exception&) {
                result.code = ExitCode::Internal;
            }
            ended(std::move(result));
        });
    } catch (const std::system_error&) {
        FlashResult failed;
        failed.code = ExitCode::Internal;
        failed.port = port;
        ended(std::move(failed));
    }
    running_.push_back(std::move(running));
}

void Batch::reap(bool all) {
    for (auto it = running_.begin(); it != running_.end();) {
        Running& r = **it;
        if (!all && !r.ended.load()) {
            ++it;
            continue;
        }
        if (r.thread.joinable()) r.thread.join();
        if (r.outcome.result.device) ++devicesDone_;
        if (options_.wait) {
            // A device that left while its session ran is gone, whatever is there now.
            if (departuresOf(r.port) != r.departures)
                report(r.port, event::Left{});
            else
                dealt_.push_back({r.port, options_.identity(r.port), r.departures});
        }
        // A production line writes device after device for days: under --wait only what the
        // summary lists is kept, the devices done are counted.
        if (options_.wait && r.outcome.verdict == PortVerdict::Written)
            ++summary_.writtenUnlisted;
        else if (options_.wait && r.outcome.verdict == PortVerdict::Identified)
            ++summary_.identifiedUnlisted;
        else
            summary_.ports.push_back(std::move(r.outcome));
        it = running_.erase(it);
    }
}

// Keeps a port from getting a second session while one runs or its device is still there. It also
// drops duplicates: a port named twice is started once.
bool Batch::handled(const std::string& port) const {
    const auto same = [&port](const auto& entry) { return entry.port == port; };
    return std::any_of(running_.begin(), running_.end(),
                       [&port](const auto& r) { return r->port == port; }) ||
           std::any_of(dealt_.begin(), dealt_.end(), same);
}

std::uint64_t Batch::departuresOf(const std::string& port) {
    // Without --wait nothing is followed and the count stays 0.
    return changes_ != nullptr ? changes_->departures(port) : 0;
}

void Batch::forgetLeft() {
    for (auto it = dealt_.begin(); it != dealt_.end();) {
        const std::uint64_t now = options_.identity(it->port);
        if (now != 0 && now == it->identity && departuresOf(it->port) == it->departures) {
            ++it;
            continue;
        }
        report(it->port, event::Left{});
        it = dealt_.erase(it);
    }
}

BatchSummary Batch::run() {
    const auto begin = Clock::now();
    const Interruption* interruption = options_.flash.interruption;
    const bool named = !options_.ports.empty();
    std::optional<InterruptionWatch> hangUpWatch;
    if (options_.hangUp != nullptr)
        hangUpWatch.emplace(*options_.hangUp, [this] {
            hungUp_.store(true);
            wakeup_.notify();
        });
    if (!options_.wait) {
        const auto ports = named ? options_.ports : options_.listPorts();
        for (const auto& port : ports)
            if (!handled(port) && !hungUp_.load()) start(port, !named);
        reap(true);
        summary_.interrupted =
            interruption != nullptr &&
            std::any_of(summary_.ports.begin(), summary_.ports.end(),
                        [](const auto& p) { return p.result.code == ExitCode::Interrupted; });
    } else {
        std::optional<PortChanges> changes;
        changes.emplace([this] { wakeup_.notify(); });
        if (changes->failure().why != PortWatchFailure::Why::None)
            report({}, event::Note{udevUnavailableLine(changes->failure(), options_.rescan)});
        changes_ = &*changes;
        // Named ports are followed before their device comes, so that none goes unseen.
        for (const auto& port : options_.ports)
            departuresOf(port);
        for (;;) {
            reap(false);
            forgetLeft();
            if (hungUp_.load()) break;
            const bool enough = options_.count > 0 && devicesDone_ >= options_.count;
            if (enough && running_.empty()) break;
            if (!enough) {
                const auto ports = named ? options_.ports : options_.listPorts();
                for (const auto& port : ports) {
                    const bool room =
                        options_.count == 0 ||
                        devicesDone_ + static_cast<int>(running_.size()) < options_.count;
                    if (!room) break;
                    if (handled(port) || (named && options_.identity(port) == 0)) continue;
                    start(port, true);
                }
            }
            const auto result = wakeup_.wait(Clock::now() + options_.rescan, interruption);
            if (result == Wakeup::Result::Interrupted) {
                summary_.interrupted = true;
                break;
            }
        }
        reap(true);
        changes_ = nullptr;
        changes.reset();
    }
    hangUpWatch.reset();
    summary_.hungUp = hungUp_.load();
    summary_.elapsed = Clock::now() - begin;
    conclude(summary_);
    report({}, event::Summary{summary_});
    return summary_;
}

}  // namespace qv::flash
