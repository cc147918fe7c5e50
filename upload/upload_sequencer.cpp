#include "upload/upload_sequencer.h"

#include <string>

#include "core/hex.h"

namespace qv {

TClassMultiElementEx_219A470::TClassMultiElementEx_219A470(std::unique_ptr<TickSource> ticks,
                                                           std::span<const std::uint8_t> image)
    : transfer_(image), ticks_(std::move(ticks)) {
    line_.send = [this](std::string bytes) { fire(out.Send, DataValue(std::move(bytes))); };
    line_.storeCrc = [this](std::string text) { fire(out.CrcText, DataValue(std::move(text))); };
    line_.readCrc = [this] { return CrcSource ? CrcSource().text() : std::string(); };
}

TClassMultiElementEx_219A470::~TClassMultiElementEx_219A470() {
    {
        std::lock_guard lock(mutex_);
        ticking_ = false;
    }
    // Joins the tick thread; no lock is held, so a tick waiting for the mutex can finish.
    ticks_.reset();
}

void TClassMultiElementEx_219A470::fire(const Output& output, const DataValue& value) const {
    if (output) output(value);
}

void TClassMultiElementEx_219A470::fail(const DataValue& why) {
    if (failed_) return;
    failed_ = true;
    ticking_ = false;
    if (ticks_) ticks_->stop();  // never waits, so it may be called from inside a tick
    fire(out.Failed, why);
}

void TClassMultiElementEx_219A470::sendPage() {
    for (int i = 0; i < kPageSize; ++i) {
        // A tick that waits goes first (a mutex alone would let this loop take it back at once,
        // byte after byte); after a failure no further byte goes out.
        std::unique_lock lock(mutex_);
        tickDone_.wait(lock, [this] { return ticksWaiting_.load() == 0 || failed_; });
        if (failed_) return;
        transfer_.sendNextByte(line_);
    }
}

void TClassMultiElementEx_219A470::Start(const DataValue&) {
    std::lock_guard page(pageMutex_);
    std::uint64_t run = 0;
    {
        std::lock_guard lock(mutex_);
        if (failed_) return;
        if (!ticking_) {
            ticking_ = true;
            run = ++tickRun_;
        }
    }
    // The ticks begin before the page goes out, so that a line that takes none of its bytes
    // still ends in a time-out. Starting may join an earlier tick thread, whose last tick may
    // be waiting for mutex_: it is not held here.
    if (run != 0 && ticks_) ticks_->start([this, run] { onTick(run); });
    sendPage();
}

void TClassMultiElementEx_219A470::Received(const DataValue& piece) {
    std::lock_guard page(pageMutex_);
    bool nextPage = false;
    {
        std::lock_guard lock(mutex_);
        if (failed_) return;
        // The three ticks of the time-out count from this answer, also while the next page is
        // still going out.
        idleCounter_ = 0;
        const std::string bytes = piece.text();
        switch (transfer_.classify(bytes)) {
            case Answer::FinalAnswer:
                // A final answer while image bytes are still unsent would have "PUSK" start a
                // partly written firmware and the user told it succeeded: it is a failure.
                if (!transfer_.reader().exhausted()) {
                    fail(DataValue(toHex(bytes)));
                    return;
                }
                // The ticks stop before the success is told, so that whoever hears it finds
                // the upload over.
                ticking_ = false;
                if (ticks_) ticks_->stop();
                fire(out.Send, DataValue(std::string(PageTransfer::kFinalCommand)));
                fire(out.Finished, DataValue(toHex(bytes)));
                break;
            case Answer::PageAcknowledgement:
                // Every byte of the image has been sent and the device still asks for a page:
                // anything sent now would be read past the image's end, so it is a failure.
                if (transfer_.reader().exhausted()) {
                    fail(DataValue(toHex(bytes)));
                    return;
                }
                pageCounter_ = pageCounter_ + 1 > kPageCounterMax ? 0 : pageCounter_ + 1;
                fire(out.Progress, DataValue(pageCounter_));
                nextPage = true;
                break;
            case Answer::Mismatch:
                fail(DataValue(toHex(bytes)));
                return;
        }
    }
    if (nextPage) sendPage();
    std::lock_guard lock(mutex_);
    if (!failed_) fire(out.ReceivedCopy, piece);
}

template <typename Handle>
void TClassMultiElementEx_219A470::betweenBytes(Handle handle) {
    ++ticksWaiting_;  // a page being sent lets this in before its next byte
    {
        std::lock_guard lock(mutex_);
        --ticksWaiting_;
        handle();
    }
    tickDone_.notify_all();
}

void TClassMultiElementEx_219A470::onTick(std::uint64_t run) {
    betweenBytes([this, run] { handleTick(run); });
}

void TClassMultiElementEx_219A470::LineLost(const DataValue&) {
    betweenBytes([this] {
        if (ticking_ && !failed_) fail(DataValue(kIdleLimit));
    });
}

void TClassMultiElementEx_219A470::handleTick(std::uint64_t run) {
    if (!ticking_ || run != tickRun_) return;
    idleCounter_ = idleCounter_ + 1 > kIdleCounterMax ? 0 : idleCounter_ + 1;
    if (idleCounter_ == kIdleLimit) fail(DataValue(kIdleLimit));
}

}  // namespace qv
