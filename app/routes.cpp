#include "app/routes.h"

#include <utility>

namespace qv {
namespace {

constexpr const char* kRefusalTitle = "Quorvalinda bootloader";

}  // namespace

MainRoutes::MainRoutes(MainView& view, std::unique_ptr<TickSource> ticks, SerialOptions serial,
                       std::span<const std::uint8_t> image, UploadGuard guard)
    : view_(view),
      guard_(std::move(guard)),
      windowThread_(std::this_thread::get_id()),
      session_(std::move(ticks), std::move(serial), image) {
    Session::Events& e = session_.events;
    e.portFound = [this](const std::string& name) { portFound(name); };
    e.showText = [this](const DataValue& v) { showText(v); };
    // NoDevice has no receiver.
    e.deviceFound = [this](const DataValue& v) { deviceFound(v); };
    e.progress = [this](const DataValue& v) { progress(v); };
    // Success only once "PUSK" has left; the final answer without it is the error screen.
    e.finished = [this](const DataValue& v) { finished(v); };
    e.notStarted = [this](const DataValue& v) { failed(v); };
    e.failed = [this](const DataValue& v) { failed(v); };
    e.crcText = [this](const DataValue& v) { crcText(v); };
}

MainRoutes::~MainRoutes() {
    switchDeliveryOffForGood();
}

void MainRoutes::switchDeliveryOn() {
    session_.switchOn();
}

void MainRoutes::switchDeliveryOffForGood() {
    session_.switchOff();
}

void MainRoutes::change(std::function<void(MainView&)> apply) {
    if (crcEditRefresh_.beforeOtherChange()) refreshCrcEdit();
    dispatch(std::nullopt, std::move(apply));
}

void MainRoutes::changeValue(Control control, std::function<void(MainView&)> apply) {
    if (crcEditRefresh_.beforeOtherChange()) refreshCrcEdit();
    dispatch(control, std::move(apply));
}

void MainRoutes::dispatch(std::optional<Control> value, std::function<void(MainView&)> apply) {
    if (std::this_thread::get_id() == windowThread_) {
        apply(view_);
        return;
    }
    auto posted = [delivery = session_.onSwitch(), view = &view_, apply = std::move(apply)] {
        if (delivery->load()) apply(*view);
    };
    if (value)
        view_.postValue(*value, std::move(posted));
    else
        view_.post(std::move(posted));
}

// Start-up: every port found becomes a new last entry of portList.
void MainRoutes::startUp() {
    if (!delivering()) return;
    session_.listPorts();
}

void MainRoutes::portFound(const std::string& name) {
    change([name](MainView& v) { v.addEntry(name); });
}

// A choice in portList: close, remember the name, then identify (which opens the port).
void MainRoutes::portChosen(const DataValue& entry) {
    if (!delivering()) return;
    // Judged now, before the port is opened: a line that is gone by the click is still the one
    // that was chosen.
    uploadAllowed_ = guard_.allows(entry.text());
    session_.choosePort(entry);
}

void MainRoutes::showText(const DataValue& text) {
    changeValue(Control::deviceText,
                [t = text.text()](MainView& v) { v.setText(Control::deviceText, t); });
}

void MainRoutes::deviceFound(const DataValue& word) {
    change([](MainView& v) { v.setEnabled(Control::portList, DataValue(0)); });
    change([word](MainView& v) { v.setEnabled(Control::writeButton, word); });
}

// A click on writeButton: the first page goes out inside Start, then button and window are
// disabled. For a port the guard refused when it was chosen, the reason in a message box and
// nothing else: no byte is sent and the window stays as it was.
void MainRoutes::writeClicked() {
    if (!delivering()) return;
    if (!uploadAllowed_) {
        change([](MainView& v) { v.showMessage(kRefusalTitle, placeholderRefusalText()); });
        return;
    }
    const DataValue click(0);
    // A line that never went quiet after the reply: nothing was sent, and the run ends on the
    // error screen, as it would on the wrong answer such a line brings.
    if (!session_.startUpload(click)) {
        if (delivering()) failed(DataValue());
        return;
    }
    change([click](MainView& v) { v.setEnabled(Control::writeButton, click); });
    change([click](MainView& v) { v.setWindowEnabled(click); });
}

void MainRoutes::progress(const DataValue& position) {
    changeValue(Control::progressBar, [p = position.toInt()](MainView& v) { v.setPosition(p); });
}

// The session has stored the text already; the hidden control follows it a page at a time.
void MainRoutes::crcText(const DataValue&) {
    if (crcEditRefresh_.stored()) refreshCrcEdit();
}

// Runs only while delivery is on, so only while this object lives (both on the window's thread).
void MainRoutes::refreshCrcEdit() {
    dispatch(Control::crcEdit, [this](MainView& v) {
        crcEditRefresh_.taking();
        v.setText(Control::crcEdit, session_.crcText());
    });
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
    leaveMainScreen();
    errorLatch_.set(DataValue(0));
    change([](MainView& v) { v.setVisible(Control::successLabel, DataValue(1)); });
}

// Failure: leave the main screen; the error controls follow the latch, which hides them after
// a success and shows them otherwise.
void MainRoutes::failed(const DataValue&) {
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
    session_.close();
}

void MainRoutes::stopSending() {
    session_.stopSending();
}

void MainRoutes::endRequested() {
    session_.stopSending();
    session_.close();
}

}  // namespace qv
