#include "app/routes.h"

#include <utility>

namespace qv {
namespace {

constexpr const char* kRefusalTitle = "Quorvalinda bootloader";

std::string refusalText() {
    return std::string(kPlaceholderRefusal) + "\n\n" + std::string(kPlaceholderHint);
}

}  // namespace

MainRoutes::MainRoutes(MainView& view, std::unique_ptr<TickSource> ticks, SerialOptions serial,
                       std::span<const std::uint8_t> image, UploadGuard guard)
    : view_(view),
      guard_(std::move(guard)),
      windowThread_(std::this_thread::get_id()),
      delivery_(std::make_shared<std::atomic<bool>>(false)),
      imageSize_(image.size()) {
    port_ = std::make_unique<SerialPort>(std::move(serial));
    port_->portFound = [this](const std::string& name) { portFound(name); };
    port_->openResult = [this](std::int32_t number) { openResult(number); };
    port_->received = [this](const std::string& piece) { received(piece); };

    // The units come last, once every route above is set: identification first.
    identification_ = std::make_unique<IdentificationUnit>();
    identification_->out.SendCommand = [this](const DataValue& v) { sendCommand(v); };
    identification_->out.ShowText = [this](const DataValue& v) { showText(v); };
    identification_->out.OpenPort = [this](const DataValue& v) { openPort(v); };
    // NoDevice has no receiver.
    identification_->out.DeviceFound = [this](const DataValue& v) { deviceFound(v); };

    sequencer_ = std::make_unique<UploadSequencer>(std::move(ticks), image);
    sequencer_->out.Progress = [this](const DataValue& v) { progress(v); };
    sequencer_->out.Send = [this](const DataValue& v) { send(v); };
    sequencer_->out.Finished = [this](const DataValue& v) { finished(v); };
    sequencer_->out.Failed = [this](const DataValue& v) { failed(v); };
    sequencer_->out.CrcText = [this](const DataValue& v) { crcText(v); };
    // ReceivedCopy has no receiver.
    sequencer_->CrcSource = [this] { return crcSource(); };
}

MainRoutes::~MainRoutes() {
    switchDeliveryOffForGood();
}

void MainRoutes::switchDeliveryOn() {
    delivery_->store(true);
}

void MainRoutes::switchDeliveryOffForGood() {
    delivery_->store(false);
}

void MainRoutes::change(std::function<void(MainView&)> apply) {
    if (crcEditText_.refreshBeforeOtherChange()) refreshCrcEdit();
    dispatch(std::move(apply));
}

void MainRoutes::dispatch(std::function<void(MainView&)> apply) {
    if (std::this_thread::get_id() == windowThread_) {
        apply(view_);
        return;
    }
    view_.post([delivery = delivery_, view = &view_, apply = std::move(apply)] {
        if (delivery->load()) apply(*view);
    });
}

// Start-up: every port found becomes a new last entry of portList.
void MainRoutes::startUp() {
    if (!delivering()) return;
    port_->listPorts();
}

void MainRoutes::portFound(const std::string& name) {
    if (!delivering()) return;
    change([name](MainView& v) { v.addEntry(name); });
}

// A choice in portList: close, remember the name, then identify (which opens the port).
void MainRoutes::portChosen(const DataValue& entry) {
    if (!delivering()) return;
    port_->close();
    portNameMemory_ = entry;
    identification_->PortChosen(entry);
}

void MainRoutes::openPort(const DataValue&) {
    if (!delivering()) return;
    port_->open(portNameMemory_.text());
}

void MainRoutes::openResult(std::int32_t number) {
    if (!delivering()) return;
    identification_->PortOpened(DataValue(number));
}

// The receive router: Identified, read at each piece, picks the piece's destination.
void MainRoutes::received(const std::string& piece) {
    if (!delivering()) return;
    if (identification_->Identified() == 0) {
        identification_->ReplyPiece(DataValue(piece));
    } else {
        sequencer_->Received(DataValue(piece));
    }
}

void MainRoutes::sendCommand(const DataValue& text) {
    if (!delivering()) return;
    port_->write(text.text());
}

void MainRoutes::showText(const DataValue& text) {
    if (!delivering()) return;
    change([t = text.text()](MainView& v) { v.setText(Control::deviceText, t); });
}

void MainRoutes::deviceFound(const DataValue& word) {
    if (!delivering()) return;
    change([](MainView& v) { v.setEnabled(Control::portList, DataValue(0)); });
    change([word](MainView& v) { v.setEnabled(Control::writeButton, word); });
}

// A click on writeButton: the first page goes out inside Start, then button and window are
// disabled. A port the guard refuses gets the reason in a message box and nothing else: no
// byte is sent and the window stays as it was.
void MainRoutes::writeClicked() {
    if (!delivering()) return;
    if (!guard_.allows(portNameMemory_.text())) {
        change([](MainView& v) { v.showMessage(kRefusalTitle, refusalText()); });
        return;
    }
    const DataValue click(0);
    pagesAcknowledged_ = 0;
    expectPageAnswer();
    sequencer_->Start(click);
    change([click](MainView& v) { v.setEnabled(Control::writeButton, click); });
    change([click](MainView& v) { v.setWindowEnabled(click); });
}

void MainRoutes::send(const DataValue& text) {
    if (!delivering()) return;
    port_->write(text.text());
}

void MainRoutes::expectPageAnswer() {
    port_->expectAnswer(answerLength(pagesAcknowledged_, imageSize_));
}

// Before the next page goes out, the port learns how long its answer is.
void MainRoutes::progress(const DataValue& position) {
    if (!delivering()) return;
    ++pagesAcknowledged_;
    expectPageAnswer();
    change([p = position.toInt()](MainView& v) { v.setPosition(p); });
}

// The text is stored at once; the hidden control follows a page at a time (CrcEditText).
void MainRoutes::crcText(const DataValue& text) {
    if (!delivering()) return;
    if (crcEditText_.store(text.text())) refreshCrcEdit();
}

void MainRoutes::refreshCrcEdit() {
    dispatch([this](MainView& v) { v.setText(Control::crcEdit, crcEditText_.takeForControl()); });
}

DataValue MainRoutes::crcSource() const {
    return DataValue(crcEditText_.get());
}

void MainRoutes::leaveMainScreen() {
    const DataValue hide(0);
    const DataValue restore(1);
    change([hide](MainView& v) { v.setVisible(Control::portList, hide); });
    change([hide](MainView& v) { v.setVisible(Control::deviceText, hide); });
    change([hide](MainView& v) { v.setVisible(Control::progressBar, hide); });
    change([hide](MainView& v) { v.setVisible(Control::writeButton, hide); });
    change([hide](MainView& v) { v.setVisible(Control::versionLabel, hide); });
    change([restore](MainView& v) { v.setWindowEnabled(restore); });
    change([restore](MainView& v) { v.setVisible(Control::okButton, restore); });
}

// Success: leave the main screen, remember the success, show the success text.
void MainRoutes::finished(const DataValue&) {
    if (!delivering()) return;
    port_->expectAnswer(0);  // a reply to "PUSK" is cut by the burst gap
    leaveMainScreen();
    errorLatch_.set(DataValue(0));
    change([](MainView& v) { v.setVisible(Control::successLabel, DataValue(1)); });
}

// Failure: leave the main screen; the error controls follow the latch, which hides them after
// a success and shows them otherwise.
void MainRoutes::failed(const DataValue&) {
    if (!delivering()) return;
    port_->expectAnswer(0);
    leaveMainScreen();
    const DataValue latch = errorLatch_.get();
    change([latch](MainView& v) { v.setVisible(Control::checkLabel, latch); });
    change([latch](MainView& v) { v.setVisible(Control::errorLabel, latch); });
    change([latch](MainView& v) { v.setVisible(Control::errorIcon, latch); });
}

void MainRoutes::okClicked() {
    if (!delivering()) return;
    change([](MainView& v) { v.closeWindow(); });
}

void MainRoutes::closeEvent() {
    if (!delivering()) return;
    port_->close();
}

}  // namespace qv
