// The main window's routes: which event drives which operation, with which value, in which
// order. Owns the serial port and both units and reaches the window only through MainView, so
// it runs and is tested without a toolkit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "app/crc_edit_text.h"
#include "app/view.h"
#include "core/data_value.h"
#include "core/guarded.h"
#include "core/tick_timer.h"
#include "identify/identify.h"
#include "resources/resources.h"
#include "serial/serial.h"
#include "upload/upload.h"

namespace qv {

// Which ports an upload may go to. A build that carries the placeholder image writes only to
// the simulated device, so that a real device never receives the placeholder and starts it.
struct UploadGuard {
    bool placeholderImage = embeddedImageIsPlaceholder();
    // Whether a port is the simulated device's kind of line (serial's judgement by default).
    std::function<bool(const std::string& port)> simulatedPort = isSimulatedPort;

    bool allows(const std::string& port) const { return !placeholderImage || simulatedPort(port); }
};

class MainRoutes {
  public:
    // Made on the window's thread, which it takes to be the thread of the window's own events.
    // Event delivery starts switched off.
    // ticks: the upload sequencer's 1000 ms tick (a TickTimer in the program).
    // serial: how the port is found and read; image: what an upload sends; guard: which ports
    // an upload may go to.
    MainRoutes(MainView& view, std::unique_ptr<TickSource> ticks, SerialOptions serial = {},
               std::span<const std::uint8_t> image = embeddedImage(), UploadGuard guard = {});
    // Switches delivery off, then destroys the serial port (joining its reader) before the
    // upload sequencer (joining its timer) and the identification unit.
    ~MainRoutes();
    MainRoutes(const MainRoutes&) = delete;
    MainRoutes& operator=(const MainRoutes&) = delete;

    // Event delivery: one switch, off until start-up and off for good from the close event on.
    // Events fired while it is off are dropped, and so is a posted change that reaches the
    // window after it went off.
    void switchDeliveryOn();
    void switchDeliveryOffForGood();
    bool delivering() const { return delivery_->load(); }

    // Events of the window and its controls, all on the window's thread.
    void startUp();                           // lists the ports into portList
    void portChosen(const DataValue& entry);  // a choice in portList: the entry's text
    void writeClicked();                      // a click on writeButton (see UploadGuard)
    void okClicked();                         // a click on okButton
    void closeEvent();                        // the window closes

    // The stored values, for those who watch the routes work.
    DataValue portNameMemory() const { return portNameMemory_; }  // window's thread only
    DataValue errorLatch() const { return errorLatch_.get(); }
    std::string crcEditText() const { return crcEditText_.get(); }
    const SerialPort& port() const { return *port_; }

  private:
    // Routes from the port and the units.
    void portFound(const std::string& name);
    void openResult(std::int32_t number);
    void received(const std::string& piece);  // the receive router, on the reader thread
    void sendCommand(const DataValue& text);
    void showText(const DataValue& text);
    void openPort(const DataValue& ignored);
    void deviceFound(const DataValue& word);
    void send(const DataValue& text);
    void progress(const DataValue& position);
    void crcText(const DataValue& text);
    DataValue crcSource() const;
    void finished(const DataValue& ignored);
    void failed(const DataValue& ignored);
    void leaveMainScreen();

    // A change of the window: made at once on the window's thread, else posted to it in
    // firing order without waiting (and dropped there if delivery went off meanwhile).
    // crcEdit's text, if it lags, is brought up to date first.
    void change(std::function<void(MainView&)> apply);
    void dispatch(std::function<void(MainView&)> apply);
    // Brings the hidden crcEdit up to date with the stored text (through dispatch).
    void refreshCrcEdit();
    // Tells the port how long the device's complete answer to the next page is.
    void expectPageAnswer();

    MainView& view_;
    const UploadGuard guard_;
    const std::thread::id windowThread_;
    // Shared with the posted changes, which may outlive this object in the window's queue.
    const std::shared_ptr<std::atomic<bool>> delivery_;

    const std::size_t imageSize_;
    // Page acknowledgements seen (Progress), on the thread the sequencer serialises.
    std::size_t pagesAcknowledged_ = 0;

    // The stored values come first so that they outlive everything that runs on other threads.
    // crcEdit's text: written through CrcText, read through CrcSource, from the window's
    // thread during Start and from the reader thread afterwards. The hidden control follows,
    // at most a page behind.
    CrcEditText crcEditText_{"FFFF"};
    DataValue portNameMemory_;       // the last port chosen; null until the first choice
    Guarded<DataValue> errorLatch_;  // null until an upload succeeds, then the integer 0

    // In creation order; destroyed in the reverse order, the port (joining its reader) before
    // the upload sequencer (joining its timer) and the identification unit.
    std::unique_ptr<IdentificationUnit> identification_;  // its host, filled last but one
    std::unique_ptr<UploadSequencer> sequencer_;          // its host, filled last
    std::unique_ptr<SerialPort> port_;
};

}  // namespace qv
