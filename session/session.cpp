#include "session/session.h"

#include <utility>

namespace qv {

Session::Session(std::unique_ptr<TickSource> ticks, SerialOptions serial,
                 std::span<const std::uint8_t> image)
    : on_(std::make_shared<std::atomic<bool>>(false)), imageSize_(image.size()) {
    port_ = std::make_unique<SerialPort>(std::move(serial));
    port_->portFound = [this](const std::string& name) {
        if (on() && events.portFound) events.portFound(name);
    };
    port_->openResult = [this](std::int32_t number) { openResult(number); };
    port_->received = [this](const std::string& piece) { received(piece); };
    port_->quiet = [this] { replyQuiet(); };
    port_->lineGone = [this] { lineGone(); };

    // The units come last, once every route above is set: identification first.
    identification_ = std::make_unique<IdentificationUnit>();
    identification_->out.SendCommand = [this](const DataValue& v) { write(v.text()); };
    identification_->out.ShowText = [this](const DataValue& v) {
        if (on()) shownText_.set(v.text());
        raise(events.showText, v);
    };
    identification_->out.OpenPort = [this](const DataValue&) {
        if (on()) port_->open(portNameMemory_.text());
    };
    identification_->out.NoDevice = [this](const DataValue& v) { raise(events.noDevice, v); };
    identification_->out.DeviceFound = [this](const DataValue& v) {
        port_->reportQuiet(std::chrono::milliseconds(0));
        noteLineBusy();
        raise(events.deviceFound, v);
        if (on() && events.identified) {
            events.identified(DeviceIdentity{shownText_.get(), v.text(), identification_->model(),
                                             identification_->version()});
        }
    };

    sequencer_ = std::make_unique<UploadSequencer>(std::move(ticks), image);
    // Progress comes before the next page goes out: the port learns its answer's length first.
    sequencer_->out.Progress = [this](const DataValue& v) {
        ++pagesAcknowledged_;
        expectPageAnswer();
        raise(events.progress, v);
    };
    sequencer_->out.Send = [this](const DataValue& v) {
        if (v == finalCommand_) {
            // Whatever follows "PUSK" is no page's answer: the burst gap cuts it. "PUSK" is the
            // whole of its handling and goes out at once, before Finished is told.
            port_->expectAnswer(0);
            sendStartCommand(v.text());
            return;
        }
        queuePageBytes(v.text());
    };
    sequencer_->out.Finished = [this](const DataValue& v) { finished(v); };
    sequencer_->out.Failed = [this](const DataValue& v) {
        // Read before the output stops: stopping lets a held first part of an answer go.
        const std::size_t held = port_->answerBytesHeld();
        stopPageOutput();
        // Null or an integer: silence (the tick count); a byte string: the mismatching piece.
        UploadFailure failure;
        failure.kind = !v.isInt()         ? FailureKind::Mismatch
                       : lineGone_.load() ? FailureKind::LineGone
                                          : FailureKind::TimeOut;
        if (failure.kind == FailureKind::Mismatch) failure.answerHex = v.text();
        failure.pagesAcknowledged = static_cast<std::int32_t>(pagesAcknowledged_.load());
        failure.expectedCrc = crcText_.get();
        if (failure.kind == FailureKind::TimeOut) {
            failure.answerBytesReceived = held;
            failure.answerBytesExpected = answerLength(pagesAcknowledged_.load(), imageSize_);
        }
        // The facts first: a front end may switch delivery off on failed.
        if (on() && events.uploadFailed) events.uploadFailed(failure);
        raise(events.failed, v);
    };
    sequencer_->out.CrcText = [this](const DataValue& v) { storeCrc(v); };
    // ReceivedCopy has no receiver.
    sequencer_->CrcSource = [this] { return DataValue(crcText_.get()); };
}

Session::~Session() {
    switchOff();
}

void Session::raise(const Handler& handler, const DataValue& value) const {
    if (on() && handler) handler(value);
}

void Session::listPorts() {
    if (!on()) return;
    port_->listPorts();
}

void Session::choosePort(const DataValue& choice) {
    if (!on()) return;
    port_->close();
    uploading_.store(false);
    gathering_.clear();
    lineGone_.store(false);
    portNameMemory_ = choice;
    identification_->PortChosen(choice);
}

void Session::openResult(std::int32_t number) {
    if (!on()) return;
    if (events.portOpened) events.portOpened(number);
    identification_->PortOpened(DataValue(number));
}

// The receive router: Identified, read at each piece, picks the piece's destination.
void Session::received(const std::string& piece) {
    if (events.pieceArrived) events.pieceArrived(piece);
    if (!on()) return;
    if (identification_->Identified() == 0) {
        // Judged once the line has been quiet long enough after it (replyQuiet).
        const auto now = std::chrono::steady_clock::now();
        gathering_.add(piece, now);
        if (gathering_.overdue(now)) {
            replyQuiet();  // a line that never falls quiet: judged as it stands
            return;
        }
        port_->reportQuiet(gathering_.quietNeeded(now));
    } else if (uploading_.load()) {
        sequencer_->Received(DataValue(piece));
        writePage();
    } else {
        // The device was found and no upload has started: the piece is no answer, and the
        // line is not quiet yet.
        noteLineBusy();
    }
}

// Also for a reply that is overdue (received).
void Session::replyQuiet() {
    if (!on() || identification_->Identified() != 0 || gathering_.empty()) return;
    const std::string reply = gathering_.reply();
    if (events.replyGathered) events.replyGathered(gathering_.text());
    gathering_.clear();
    identification_->ReplyPiece(DataValue(reply));
}

void Session::noteLineBusy() {
    quietSince_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    settled_.notify();
}

bool Session::awaitQuietLine() {
    using Clock = std::chrono::steady_clock;
    if (uploading_.load()) return on();
    const auto begin = Clock::now();
    for (;;) {
        if (!on()) return false;
        const Clock::time_point quietSince{Clock::duration(quietSince_.load())};
        const SettleStep step = settleStep(begin, quietSince, Clock::now());
        if (step.verdict == Settle::Quiet) return true;
        if (step.verdict == Settle::TooLong) return false;
        settled_.wait(step.until, nullptr);
    }
}

// The line is gone: an upload under way fails now instead of after three silent ticks.
void Session::lineGone() {
    lineGone_.store(true);
    if (!on()) return;
    if (uploading_.load()) sequencer_->LineLost();
    if (on() && events.lineGone) events.lineGone();
}

std::size_t Session::write(const std::string& bytes) {
    if (!on()) return 0;
    const std::size_t taken = port_->write(bytes);
    if (events.written) events.written(taken == bytes.size() ? bytes : bytes.substr(0, taken));
    if (taken < bytes.size() && events.writeCut) events.writeCut(taken, bytes.size());
    return taken;
}

// A write has finished when the system took the bytes, which may still wait in the driver's
// queue behind a line that takes nothing; "PUSK" has left only once that queue is empty too.
void Session::sendStartCommand(const std::string& bytes) {
    startTaken_ = write(bytes);
    startLeft_ = startTaken_ == bytes.size() && port_->drainOutput(kStartCommandDrain);
}

// The sequencer's Finished, right after its "PUSK": a success only if "PUSK" left. Otherwise
// what may still wait unsent is discarded, so that the device is not started later behind the
// verdict's back, and the front ends hear that the device was not started.
void Session::finished(const DataValue& answer) {
    if (startLeft_) {
        raise(events.finished, answer);
        return;
    }
    stopPageOutput();
    UploadFailure failure;
    failure.kind = FailureKind::NotStarted;
    failure.answerHex = answer.text();
    failure.pagesAcknowledged = static_cast<std::int32_t>(pagesAcknowledged_.load());
    failure.expectedCrc = crcText_.get();
    failure.startBytesTaken = startTaken_;
    failure.startBytes = PageTransfer::kFinalCommand.size();
    if (on() && events.uploadFailed) events.uploadFailed(failure);
    raise(events.notStarted, answer);
}

void Session::queuePageBytes(const std::string& bytes) {
    std::lock_guard lock(pageMutex_);
    if (!pageClosed_) page_ += bytes;
}

void Session::writePage() {
    std::lock_guard order(pageWriteMutex_);
    {
        std::lock_guard lock(pageMutex_);
        pageOut_.swap(page_);
    }
    if (!pageOut_.empty()) write(pageOut_);
    pageOut_.clear();
}

// Nothing more goes out: the page being built is dropped, and the port abandons a page write
// that waits for a line that takes no bytes and discards what the system still holds unsent.
void Session::stopPageOutput() {
    {
        std::lock_guard lock(pageMutex_);
        pageClosed_ = true;
        page_.clear();
    }
    port_->expectAnswer(0);
    port_->stopOutput();
}

void Session::storeCrc(const DataValue& text) {
    if (!on()) return;
    crcText_.set(text.text());
    if (events.crcText) events.crcText(text);
}

void Session::expectPageAnswer() {
    port_->expectAnswer(answerLength(pagesAcknowledged_.load(), imageSize_));
}

bool Session::startUpload(const DataValue& click) {
    if (!on()) return false;
    // Only what arrives from now on is judged: a stray byte after the reply is no answer.
    if (!uploading_.load()) {
        if (!awaitQuietLine()) return false;
        port_->discardInput();
        uploading_.store(true);
    }
    expectPageAnswer();
    sequencer_->Start(click);
    writePage();
    // A line that went away before the start fails it now (one that goes later is told).
    if (lineGone_.load()) sequencer_->LineLost();
    return true;
}

void Session::close() {
    port_->close();
    settled_.notify();
}

void Session::stopSending() {
    switchOff();
    port_->stopOutput();
    settled_.notify();  // ends a start's wait for a quiet line
}

}  // namespace qv
