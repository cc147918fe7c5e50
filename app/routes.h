// The main window's routes: which event drives which operation, with which value, in which
// order. Owns the session (the serial port and both units, wired) and reaches the window only
// through MainView, so it runs and is tested without a toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "app/crc_edit_refresh.h"
#include "app/view.h"
#include "core/data_value.h"
#include "core/guarded.h"
#include "session/session.h"

namespace qv {

// The message box's text when a build with the placeholder image is asked to write, for this
// system's user (Windows-1251, as the view takes its texts).
std::string placeholderRefusalText();

class MainRoutes {
  public:
    // Made on the window's thread, which it takes to be the thread of the window's own events.
    // Event delivery starts switched off.
    // ticks: the upload sequencer's 1000 ms tick (a TickTimer in the program).
    // serial: how the port is found and read; image: what an upload sends; guard: which ports
    // an upload may go to.
    MainRoutes(MainView& view, std::unique_ptr<TickSource> ticks, SerialOptions serial = {},
               std::span<const std::uint8_t> image = embeddedImage(), UploadGuard guard = {});
    // Switches delivery off, then destroys the session (the port, joining its reader, before
    // the upload sequencer, joining its timer, and the identification unit).
    ~MainRoutes();
    MainRoutes(const MainRoutes&) = delete;
    MainRoutes& operator=(const MainRoutes&) = delete;

    // Event delivery: one switch, off until start-up and off for good from the close event on.
    // Events fired while it is off are dropped, and so is a posted change that reaches the
    // window after it went off.
    void switchDeliveryOn();
    void switchDeliveryOffForGood();
    bool delivering() const { return session_.on(); }

    // Events of the window and its controls, all on the window's thread.
    void startUp();                           // lists the ports into portList
    void portChosen(const DataValue& entry);  // a choice in portList: the entry's text
    void writeClicked();                      // a click on writeButton (see UploadGuard)
    void okClicked();                         // a click on okButton
    void closeEvent();                        // the window closes

    // A request to end the program (a signal), in two steps. First, from any thread but the
    // reader's: nothing more is sent and delivery is off for good. Then, on the window's thread:
    // the port is closed, its line settings put back and the port released.
    void stopSending();
    void endRequested();

    // The stored values, for those who watch the routes work.
    DataValue portNameMemory() const { return session_.portNameMemory(); }  // window's thread
    DataValue errorLatch() const { return errorLatch_.get(); }
    std::string crcEditText() const { return session_.crcText(); }
    const SerialPort& port() const { return session_.port(); }

  private:
    // The window's reactions to what the session reports.
    void portFound(const std::string& name);
    void showText(const DataValue& text);
    void deviceFound(const DataValue& word);
    void progress(const DataValue& position);
    void crcText(const DataValue& text);
    void finished(const DataValue& ignored);
    void failed(const DataValue& ignored);
    void leaveMainScreen();

    // A change of the window: made at once on the window's thread, else posted to it in
    // firing order without waiting (and dropped there if delivery went off meanwhile).
    // crcEdit, if it lags, is brought up to date first. changeValue: a change that only sets
    // the control's position or text, which a newer one may replace while it waits.
    void change(std::function<void(MainView&)> apply);
    void changeValue(Control control, std::function<void(MainView&)> apply);
    void dispatch(std::optional<Control> value, std::function<void(MainView&)> apply);
    // Brings the hidden crcEdit up to date with the session's text (through dispatch).
    void refreshCrcEdit();

    MainView& view_;
    const UploadGuard guard_;
    const std::thread::id windowThread_;
    // Whether the guard lets an upload go to the port chosen last (before any choice: to none,
    // in a build that carries the placeholder image). The window's thread only.
    bool uploadAllowed_ = !guard_.placeholderImage;
    Guarded<DataValue> errorLatch_;  // null until an upload succeeds, then the integer 0
    CrcEditRefresh crcEditRefresh_;
    // Last, so that it goes first: its port and units run on other threads and call back here.
    // crcEdit's text is the session's CRC text; the hidden control follows it a page at a time.
    Session session_;
};

}  // namespace qv
