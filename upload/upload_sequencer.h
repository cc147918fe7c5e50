// The upload sequencer: the first page on Start, the next page on every acknowledgement,
// "PUSK" and Finished on the final answer, Failed on a mismatch or after three silent ticks.
#pragma once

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

    // The unit's outputs, by number. Each is a synchronous call made while the unit's handlers
    // are serialised; an unset output does nothing.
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

  private:
    void onTick();
    void sendPage();
    void fire(const Output& output, const DataValue& value) const;

    std::mutex mutex_;  // serialises Start, Received and ticks
    PageTransfer transfer_;
    PageTransfer::Connections line_;
    std::int32_t pageCounter_ = 0;
    std::int32_t idleCounter_ = 0;
    // Whether ticks count: set by Start, cleared by the final answer and destruction.
    // A tick that was already under way when it was cleared does nothing.
    bool ticking_ = false;
    std::unique_ptr<TickSource> ticks_;
};

using UploadSequencer = TClassMultiElementEx_219A470;

}  // namespace qv
