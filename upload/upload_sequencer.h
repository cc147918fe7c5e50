// The upload sequencer: the first page on Start, the next page on every acknowledgement,
// "PUSK" and Finished on the final answer, Failed on a mismatch or after three silent ticks.
// Failed is the end: after it the sequencer sends nothing and raises nothing, whatever comes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "core/data_value.h"
#include "core/tick_timer.h"
#include "resources/resources.h"
#include "upload/page_transfer.h"

namespace qv {

class TClassMultiElementEx_219A470 {
  public:
    using Output = std::function<void(const DataValue&)>;

    static constexpr int kPageSize = 256;
    static constexpr std::int32_t kPageCounterMax = 1015;
    static constexpr std::int32_t kIdleCounterMax = 100;
    static constexpr std::int32_t kIdleLimit = 3;

    // The unit's outputs, by number. Each is a synchronous call, and no two are made at once
    // (they are all made under the unit's state lock); an unset output does nothing.
    struct Outputs {
        Output Progress;      // output 0: the page counter after an acknowledgement
        Output Send;          // output 1: one image byte as a 1-byte text, or "PUSK"
        Output Finished;      // output 2: the hex form of the final answer
        Output Failed;        // output 3: the hex form of a mismatching piece, or 3 after silence
        Output CrcText;       // output 4: the running CRC text after every byte
        Output ReceivedCopy;  // output 5: every received piece, unchanged
    };

    // ticks: the 1000 ms tick; image: what is sent (the embedded STREAM0 in the programs).
    explicit TClassMultiElementEx_219A470(std::unique_ptr<TickSource> ticks,
                                          std::span<const std::uint8_t> image = embeddedImage());
    ~TClassMultiElementEx_219A470();
    TClassMultiElementEx_219A470(const TClassMultiElementEx_219A470&) = delete;
    TClassMultiElementEx_219A470& operator=(const TClassMultiElementEx_219A470&) = delete;

    Outputs out;
    // Data input 0: read whenever the running CRC text is needed.
    std::function<DataValue()> CrcSource;

    // Input 0: one piece received from the device.
    void Received(const DataValue& piece);
    // Input 1: begin (or, after an upload, continue) sending; the value is ignored.
    void Start(const DataValue& ignored = {});
    // Input 2: the line is gone (the device hung up, the adapter was pulled): while the ticks
    // count, Failed at once with the idle limit, as silence would raise it three ticks later;
    // otherwise nothing. Like a tick it never waits for a page being sent.
    void LineLost(const DataValue& ignored = {});

  private:
    void onTick(std::uint64_t run);
    void handleTick(std::uint64_t run);  // with mutex_ held
    // Runs `handle` under mutex_, let in by a page being sent before its next byte.
    template <typename Handle>
    void betweenBytes(Handle handle);
    // Sends the next page, one byte step at a time under the state lock; stops before the next
    // byte once the upload has failed. Called with pageMutex_ held and mutex_ not held.
    void sendPage();
    // Raises Failed, then nothing more: the ticks stop and every later input is ignored.
    void fail(const DataValue& why);
    void fire(const Output& output, const DataValue& value) const;

    // Start and Received run one at a time, each for the whole of its handling, the page it
    // sends included. Ticks never take this lock, so that a page whose writes wait for a line
    // that takes no bytes cannot hold the time-out back.
    std::mutex pageMutex_;
    // Guards the state below. Held by a tick, by each byte step of a page (its write included),
    // and by the judging of a piece; so a tick waits at most for one byte's write, and every
    // output is raised under it.
    std::mutex mutex_;
    // Ticks waiting for mutex_: a page being sent waits for them before its next byte, and is
    // woken through tickDone_ when they have been handled.
    std::atomic<int> ticksWaiting_{0};
    std::condition_variable tickDone_;
    PageTransfer transfer_;
    PageTransfer::Connections line_;
    std::int32_t pageCounter_ = 0;
    std::int32_t idleCounter_ = 0;
    // Whether ticks count: set by Start, cleared by the final answer, a failure and destruction.
    // A tick that was already under way when it was cleared does nothing.
    bool ticking_ = false;
    // The number of the latest run of ticks; a tick of an earlier run does nothing.
    std::uint64_t tickRun_ = 0;
    // Set by Failed: from then on nothing is sent and nothing is raised.
    bool failed_ = false;
    std::unique_ptr<TickSource> ticks_;
};

using UploadSequencer = TClassMultiElementEx_219A470;

}  // namespace qv
