// The main window on Windows: a native Win32 window with its thirteen controls at their places,
// with their texts, fonts and initial states, and the view that the routes drive.
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/posted_changes.h"
#include "app/routes.h"
#include "app/view.h"
#include "core/tick_timer.h"
#include "serial/serial.h"

namespace qv {

struct ControlRow;

class TClassSimpleForm_2130A70 final : public MainView {
  public:
    // Creates the window (hidden), its controls and its routes, with event delivery off.
    // ticks: the upload's tick source (a 1000 ms TickTimer when none is given); guard: which
    // ports an upload may go to.
    explicit TClassSimpleForm_2130A70(std::unique_ptr<TickSource> ticks = nullptr,
                                      SerialOptions serial = {}, UploadGuard guard = {});
    ~TClassSimpleForm_2130A70() override;
    TClassSimpleForm_2130A70(const TClassSimpleForm_2130A70&) = delete;
    TClassSimpleForm_2130A70& operator=(const TClassSimpleForm_2130A70&) = delete;

    // Start-up: delivery on, the ports listed into portList, the window shown.
    void start();

    HWND window() const { return window_; }
    HWND control(Control c) const { return controls_[static_cast<std::size_t>(c)]; }
    MainRoutes& routes() { return *routes_; }
    // The window's own handling of a message of the thread's loop, before it is dispatched: the
    // keys that move the focus. True when the message was used.
    bool takeMessage(MSG& message);

    // MainView
    void setVisible(Control control, const DataValue& value) override;
    void setEnabled(Control control, const DataValue& value) override;
    void setText(Control control, const std::string& cp1251) override;
    void setPosition(std::int32_t position) override;
    void addEntry(const std::string& cp1251) override;
    void setWindowEnabled(const DataValue& value) override;
    void closeWindow() override;
    void showMessage(const std::string& title, const std::string& text) override;
    void post(std::function<void()> change) override;
    void postValue(Control control, std::function<void()> change) override;

  private:
    // GDI objects released with the window.
    struct Gdi {
        struct Font {
            int pointSize;
            bool bold;
            HFONT handle;
        };
        std::vector<Font> fonts;
        HBITMAP picture = nullptr;
        Gdi() = default;
        Gdi(const Gdi&) = delete;
        Gdi& operator=(const Gdi&) = delete;
        ~Gdi();
        // The font of that size and weight, made once.
        HFONT font(int pointSize, bool bold);
    };

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);

    void makeControl(const ControlRow& row);
    void sizeLabelToText(Control c);
    SIZE textExtent(HWND hwnd, const int* width) const;
    void releaseFocus(Control c);
    void adoptFocus(Control c);
    // errorLabel and checkLabel lie at the top, one under the other, only while shown.
    void dockLabels();
    void drawErrorIcon(const DRAWITEMSTRUCT& item) const;
    void runPosted();
    void portListChanged(int index);

    Gdi gdi_;
    HWND window_ = nullptr;
    std::array<HWND, kControlCount> controls_{};
    // portList's entries as the bytes the port listing gave (Windows-1251).
    std::vector<std::string> entries_;
    HWND lastFocus_ = nullptr;
    // Disabled by the routes: an upload runs, and a log-off or a shut-down is held off. (A modal
    // message box disables the window too, and holds off nothing.)
    bool writing_ = false;

    // Changes posted from other threads wait here; a message wakes the window's thread, and
    // values wait for their frame on a timer.
    PostedChanges posted_;

    std::unique_ptr<MainRoutes> routes_;
};

using MainWindow = TClassSimpleForm_2130A70;

}  // namespace qv
