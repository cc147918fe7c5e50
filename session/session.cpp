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
        port_->gatherReplies(std::chrono::milliseconds(0));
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
            write(v.text());
            return;
        }
        queuePageBytes(v.text());
    };
    sequencer_->out.Finished = [this](const DataValue& v) { raise(events.finished, v); };
    sequencer_->out.Failed = [this](const DataValue& v) {
        stopPageOutput();
        // Null or an integer: silence (the tick count); a byte string: the mismatching piece.
        UploadFailure failure;
        failure.kind = !v.isInt()         ? FailureKind::Mismatch
                       : lineGone_.load() ? FailureKind::LineGone
                                          : FailureKind::TimeOut;
        if (failure.kind == FailureKind::Mismatch) failure.answerHex = v.text();
        failure.pagesAcknowledged = static_cast<std::int32_t>(pagesAcknowledged_.load());
        failure.expectedCrc = crcText_.get();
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
    lineGone_.store(false);
    portNameMemory_ = choice;
    identification_->PortChosen(choice);
}

void Session::openResult(std::int32_t number) {
    if (!on()) return;
    if (events.portOpened) events.portOpened(number);
    // Before "VERS" goes out: its reply is gathered whole, however an adapter cuts it.
    if (number != 0) port_->gatherReplies(kReplyQuiet);
    identification_->PortOpened(DataValue(number));
}

// The receive router: Identified, read at each piece, picks the piece's destination.
void Session::received(const std::string& piece) {
    if (events.pieceArrived) events.pieceArrived(piece);
    if (!on()) return;
    if (identification_->Identified() == 0) {
        identification_->ReplyPiece(DataValue(piece));
    } else if (uploading_.load()) {
        sequencer_->Received(DataValue(piece));
        writePage();
    }
    // Otherwise the device was found and no upload has started: the piece is no answer.
}

// The line is gone: an upload under way fails now instead of after three silent ticks.
void Session::lineGone() {
    lineGone_.store(true);
    if (!on()) return;
    if (uploading_.load()) sequencer_->LineLost();
    if (on() && events.lineGone) events.lineGone();
}

void Session::write(const std::string& bytes) {
    if (!on()) return;
    const std::size_t taken = port_->write(bytes);
    if (events.written) events.written(taken == bytes.size() ? bytes : bytes.substr(0, taken));
    if (taken < bytes.size() && events.writeCut) events.writeCut(taken, bytes.size());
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

void Session::startUpload(const DataValue& click) {
    if (!on()) return;
    // Only what arrives from now on is judged: a stray byte after the reply is no answer.
    if (!uploading_.load()) {
        port_->discardInput();
        uploading_.store(true);
    }
    expectPageAnswer();
    sequencer_->Start(click);
    writePage();
    // A line that went away before the start fails it now (one that goes later is told).
    if (lineGone_.load()) sequencer_->LineLost();
}

void Session::close() {
    port_->close();
}

}  // namespace qv
