// The main window on Windows: a native Win32 window with its thirteen controls at their places,
// with their texts, fonts and initial states, and the view that the routes drive.
#pragma once

#include <windows.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/routes.h"
#include "app/view.h"
#include "core/tick_timer.h"
#include "serial/serial.h"

namespace qv {

class TClassSimpleForm_2130A70 final : public MainView {
  public:
    static constexpr int kClientWidth = 497;
    static constexpr int kClientHeight = 136;

    // Creates the window (hidden), its controls and its routes, with event delivery off.
    // ticks: the upload's tick source (a 1000 ms TickTimer when none is given).
    explicit TClassSimpleForm_2130A70(std::unique_ptr<TickSource> ticks = nullptr,
                                      SerialOptions serial = {});
    ~TClassSimpleForm_2130A70() override;
    TClassSimpleForm_2130A70(const TClassSimpleForm_2130A70&) = delete;
    TClassSimpleForm_2130A70& operator=(const TClassSimpleForm_2130A70&) = delete;

    // Start-up: delivery on, the ports listed into portList, the window shown.
    void start();

    HWND window() const { return window_; }
    HWND control(Control c) const { return controls_[static_cast<std::size_t>(c)]; }
    MainRoutes& routes() { return *routes_; }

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

  private:
    // GDI objects released with the window.
    struct Gdi {
        HFONT normal8 = nullptr;
        HFONT normal10 = nullptr;
        HFONT bold10 = nullptr;
        HBITMAP errorSign = nullptr;
        ~Gdi();
    };

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);

    HWND makeControl(Control c, const wchar_t* windowClass, const wchar_t* text, DWORD style,
                     DWORD exStyle, RECT place, HFONT font);
    void sizeLabelToText(Control c);
    void releaseFocus(Control c);
    // errorLabel and checkLabel lie at the top, one under the other, only while shown.
    void dockLabels();
    void drawErrorIcon(const DRAWITEMSTRUCT& item) const;
    void runPosted();
    // Puts crcEdit's newest text into the control.
    void showCrcText();
    void portListChanged(int index);

    Gdi gdi_;
    HWND window_ = nullptr;
    std::array<HWND, kControlCount> controls_{};
    // portList's entries as the bytes the port listing gave (Windows-1251).
    std::vector<std::string> entries_;
    HWND lastFocus_ = nullptr;
    // crcEdit's newest text while the control has yet to take it.
    std::optional<std::string> crcText_;

    // Changes posted from other threads wait here in posting order. The window's thread is told
    // by a message when the first comes, then looks again on a short timer while more come.
    std::mutex postMutex_;
    std::deque<std::function<void()>> posted_;
    bool told_ = false;

    std::unique_ptr<MainRoutes> routes_;
};

using MainWindow = TClassSimpleForm_2130A70;

}  // namespace qv
