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

void TClassMultiElementEx_219A470::sendPage() {
    for (int i = 0; i < kPageSize; ++i)
        transfer_.sendNextByte(line_);
}

void TClassMultiElementEx_219A470::Start(const DataValue&) {
    bool startTicks = false;
    {
        std::lock_guard lock(mutex_);
        sendPage();
        if (!ticking_) {
            ticking_ = true;
            startTicks = true;
        }
    }
    // Starting may join a previous tick thread, which must not find the mutex held.
    if (startTicks && ticks_) ticks_->start([this] { onTick(); });
}

void TClassMultiElementEx_219A470::Received(const DataValue& piece) {
    std::lock_guard lock(mutex_);
    const std::string bytes = piece.text();
    switch (transfer_.classify(bytes)) {
        case Answer::FinalAnswer:
            // A final answer while image bytes are still unsent would have "PUSK" start a
            // partly written firmware and the user told it succeeded: it is a failure.
            if (!transfer_.reader().exhausted()) {
                fire(out.Failed, DataValue(toHex(bytes)));
                break;
            }
            fire(out.Send, DataValue(std::string(PageTransfer::kFinalCommand)));
            fire(out.Finished, DataValue(toHex(bytes)));
            ticking_ = false;
            if (ticks_) ticks_->stop();
            break;
        case Answer::PageAcknowledgement:
            // Every byte of the image has been sent and the device still asks for a page:
            // anything sent now would be read past the image's end, so the answer is a failure.
            if (transfer_.reader().exhausted()) {
                fire(out.Failed, DataValue(toHex(bytes)));
                break;
            }
            pageCounter_ = pageCounter_ + 1 > kPageCounterMax ? 0 : pageCounter_ + 1;
            fire(out.Progress, DataValue(pageCounter_));
            sendPage();
            break;
        case Answer::Mismatch:
            fire(out.Failed, DataValue(toHex(bytes)));
            break;
    }
    fire(out.ReceivedCopy, piece);
    idleCounter_ = 0;
}

void TClassMultiElementEx_219A470::onTick() {
    std::lock_guard lock(mutex_);
    if (!ticking_) return;
    idleCounter_ = idleCounter_ + 1 > kIdleCounterMax ? 0 : idleCounter_ + 1;
    if (idleCounter_ == kIdleLimit) fire(out.Failed, DataValue(kIdleLimit));
}

}  // namespace qv
