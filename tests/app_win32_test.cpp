// The Win32 window: its frame, the thirteen controls at their places with their texts, fonts
// and states, the docking of the error texts, the error sign, the choice in the port list, the
// hand-over of changes from other threads, and closing.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/main_window_win32.h"
#include "app/program.h"
#include "app/routes.h"
#include "core/text1251.h"
#include "support/manual_ticks.h"
#include "support/win32_window.h"
#include "support/window_oracle.h"

namespace qv {
namespace {

using test::placeOf;
using test::pump;
using test::pumpUntil;
using test::shown;
using test::textOf;
using namespace std::chrono_literals;

// The ticks are handed over and no pointer to them is kept, so no test here can fire one. A window
// made this way changes through direct calls, messages and the work of its own routes.
std::unique_ptr<MainWindow> makeWindow() {
    return std::make_unique<MainWindow>(std::make_unique<test::ManualTicks>());
}

// GetClassNameW cuts a name that does not fit in 64 characters, and on failure the zeroed buffer
// gives an empty string, which matches no expected class.
std::string classOf(HWND hwnd) {
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    return test::utf8(name);
}

// The size is taken from the client area and the place from the outer rectangle, because frame and
// caption thickness vary with the system's settings while these two figures must not.
TEST(AppWin32, TheClientAreaIs497By136AtTheFixedPlace) {
    auto w = makeWindow();
    RECT client{};
    GetClientRect(w->window(), &client);
    EXPECT_EQ(client.right - client.left, 497);
    EXPECT_EQ(client.bottom - client.top, 136);
    RECT outer{};
    GetWindowRect(w->window(), &outer);
    EXPECT_EQ(outer.left, 200);
    EXPECT_EQ(outer.top, 200);
    EXPECT_EQ(textOf(w->window()), "Quorvalinda bootloader");
    const auto style = GetWindowLongPtrW(w->window(), GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_THICKFRAME);  // cannot be resized
    // An icon may hang on the window itself or on its window class. Either one is enough, and the
    // check fails only when both queries give zero.
    EXPECT_NE(SendMessageW(w->window(), WM_GETICON, ICON_BIG, 0) != 0 ||
                  GetClassLongPtrW(w->window(), GCLP_HICON) != 0,
              false)
        << "the ASMA icon";
}

// The window class that stands for each control.
const char* windowClassOf(Control c) {
    // These are the names the system registers, and the comparison is an exact one, so spelling
    // and case count. The labels and errorIcon share the default branch.
    switch (c) {
        case Control::writeButton:
        case Control::okButton:
            return "Button";
        case Control::deviceText:
        case Control::crcEdit:
            return "Edit";
        case Control::portList:
            return "ComboBox";
        case Control::progressBar:
            return "msctls_progress32";
        default:
            return "Static";
    }
}

// Each row of the expected table is checked against the real control, and the trace names the row
// that failed. The few facts the table does not hold follow after the loop.
TEST(AppWin32, TheControlsStartAtTheirPlacesWithTheirTextsAndStates) {
    auto w = makeWindow();
    HDC screen = GetDC(nullptr);
    // The vertical pixels per inch of the screen are needed further down to turn a point size into
    // a font height.
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    for (const test::ExpectedControl& e : test::kExpectedControls) {
        SCOPED_TRACE(controlName(e.control));
        HWND c = w->control(e.control);
        ASSERT_NE(c, nullptr);
        // The identifiers count up from 100 in the order of the enumeration, so the control with
        // value 3 must have identifier 103. Inserting a control in the middle of the enumeration
        // shifts all that follow it.
        EXPECT_EQ(GetDlgCtrlID(c) - 100, static_cast<int>(e.control));  // creation order
        EXPECT_EQ(classOf(c), windowClassOf(e.control));
        // In a rectangle from placeOf, left and top are the position but right and bottom are the
        // width and height, not the far edges. Sums such as left + right below give the far edge.
        const RECT place = placeOf(c);
        EXPECT_EQ(place.left, e.left);
        EXPECT_EQ(place.top, e.top);
        // The sizing decides how much is compared: a fixed control has both width and height
        // checked, one sized to its text has neither, and a docked one has its width alone
        // checked.
        if (e.sizing != test::Sizing::toText) {
            EXPECT_EQ(place.right, e.width);
        }
        // The docked labels' height follows their text.
        if (e.sizing == test::Sizing::fixed) {
            EXPECT_EQ(place.bottom, e.height);
        }
        EXPECT_GT(place.right, 0);
        EXPECT_GT(place.bottom, 0);
        if (e.control != Control::errorIcon) {
            EXPECT_EQ(textOf(c), e.text);
        }
        EXPECT_EQ(shown(c), e.visible);
        EXPECT_EQ(IsWindowEnabled(c) != FALSE, e.enabled);
        // A point size of 0 in the table means that the row makes no demand on the font, so
        // nothing is asked of the control.
        if (e.pointSize != 0) {
            const auto font = reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0));
            LOGFONTW logFont{};
            ASSERT_NE(GetObjectW(font, sizeof logFont, &logFont), 0);
            EXPECT_EQ(test::utf8(logFont.lfFaceName), "MS Sans Serif");
            // A negative lfHeight asks for the height of the characters without the internal
            // leading. For example 8 points at 96 pixels per inch is 8 * 96 / 72 = 10.67, which
            // MulDiv rounds to 11, so the field must be -11.
            EXPECT_EQ(logFont.lfHeight, -MulDiv(e.pointSize, dpi, 72));
            EXPECT_EQ(logFont.lfWeight >= FW_BOLD, e.bold);
        }
        // The static type is a number held in the low bits of the style, not a flag, so it has to
        // be masked out and compared whole. An owner-drawn static keeps its own type in the same
        // bits, which is why errorIcon is left out.
        if (windowClassOf(e.control) == std::string("Static") && e.control != Control::errorIcon) {
            EXPECT_EQ((GetWindowLongPtrW(c, GWL_STYLE) & SS_TYPEMASK) == SS_CENTER, e.centred);
        }
    }
    // The labels that size themselves stay on one line of their text.
    const RECT version = placeOf(w->control(Control::versionLabel));
    // Text wrapped onto a second line would make the label taller than this limit, and the next
    // check keeps its right edge inside the client area.
    EXPECT_LT(version.bottom, 20);
    EXPECT_LT(version.left + version.right, 497);
    // The read-only device text and the progress bar's range.
    EXPECT_TRUE(GetWindowLongPtrW(w->control(Control::deviceText), GWL_STYLE) & ES_READONLY);
    EXPECT_FALSE(GetWindowLongPtrW(w->control(Control::crcEdit), GWL_STYLE) & ES_READONLY);
    // With FALSE as the first parameter the message returns the upper limit of the range; TRUE
    // would return the lower one.
    EXPECT_EQ(SendMessageW(w->control(Control::progressBar), PBM_GETRANGE, FALSE, 0), 1015);
    EXPECT_TRUE(GetWindowLongPtrW(w->control(Control::progressBar), GWL_STYLE) & PBS_SMOOTH);
    // The CRC row lies below the client area's bottom edge.
    for (Control c : {Control::crcEdit, Control::crcReceivedLabel, Control::crcLabel})
        EXPECT_GE(placeOf(w->control(c)).top, 136);
}

TEST(AppWin32, TheErrorTextsDockAtTheTopOnlyWhileShownWithTheSignOnTop) {
    auto w = makeWindow();
    MainView& view = *w;
    view.setVisible(Control::checkLabel, DataValue(1));
    EXPECT_EQ(placeOf(w->control(Control::checkLabel)).top, 0);  // alone at the top
    // Showing errorLabel second still puts it first: checkLabel, which stood at 0 a moment ago,
    // has to move down by the height of the new label.
    view.setVisible(Control::errorLabel, DataValue(1));
    view.setVisible(Control::errorIcon, DataValue(1));
    const RECT error = placeOf(w->control(Control::errorLabel));
    const RECT check = placeOf(w->control(Control::checkLabel));
    EXPECT_EQ(error.top, 0);
    EXPECT_EQ(error.right, 497);
    EXPECT_GT(error.bottom, 8);
    EXPECT_EQ(check.top, error.top + error.bottom);
    EXPECT_EQ(check.right, 497);
    // errorIcon lies above errorLabel.
    bool above = false;
    // GW_HWNDPREV steps towards the top of the stacking order, so meeting errorIcon on the way
    // from errorLabel proves that the icon is drawn over it. The walk ends with null at the
    // topmost sibling.
    for (HWND h = GetWindow(w->control(Control::errorLabel), GW_HWNDPREV); h != nullptr;
         h = GetWindow(h, GW_HWNDPREV))
        above = above || h == w->control(Control::errorIcon);
    EXPECT_TRUE(above);
}

// The sign is drawn reduced to 14 by 14, centred in 15 by 14, on the button face colour.
TEST(AppWin32, TheErrorSignIsReducedCentredOnTheControlsColour) {
    // The window is never shown. The test plays the system's part and asks for the drawing into a
    // bitmap of its own, so nothing on the screen can cover the pixels it reads.
    auto w = makeWindow();
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // The bitmap is made from the screen's context because a new memory context holds a monochrome
    // bitmap, and one compatible with that would lose the colours.
    HBITMAP target = CreateCompatibleBitmap(screen, 15, 14);
    ReleaseDC(nullptr, screen);
    const HGDIOBJ old = SelectObject(dc, target);
    RECT all{0, 0, 15, 14};
    // The target starts white, so on a system whose button face is another colour, finding that
    // colour later shows that the handler painted the background itself.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_STATIC;
    item.CtlID = static_cast<UINT>(GetDlgCtrlID(w->control(Control::errorIcon)));
    item.hwndItem = w->control(Control::errorIcon);
    item.hDC = dc;
    item.rcItem = all;
    // The request for an owner-drawn child goes to its parent window, with the child's identifier
    // as the first parameter, just as the system sends it.
    SendMessageW(w->window(), WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    // One free column: the sign is 14 wide, so column 0 or column 14 shows the face colour.
    const bool freeLeft = GetPixel(dc, 0, 7) == face;
    // Centring 14 columns in 15 leaves half a column on each side, and rounding may put the free
    // one left or right. Both are accepted.
    const bool freeRight = GetPixel(dc, 14, 7) == face;
    EXPECT_TRUE(freeLeft || freeRight);
    const COLORREF middle = GetPixel(dc, 7, 3);  // on the red disc, off the cross
    // The limits are loose because reducing the picture blends neighbouring pixels, so the exact
    // red is not predictable.
    EXPECT_GT(GetRValue(middle), 150);
    EXPECT_LT(GetGValue(middle), 100);
    // A bitmap cannot be deleted while it is selected into a context, so the old one goes back
    // first.
    SelectObject(dc, old);
    DeleteObject(target);
    DeleteDC(dc);
}

TEST(AppWin32, ChangesFromOtherThreadsRunOnTheWindowsThreadInFiringOrder) {
    auto w = makeWindow();
    MainView& view = *w;
    const auto windowThread = std::this_thread::get_id();
    std::vector<int> order;
    // The counter and the vector need no lock. The posted functions run while this thread pumps,
    // and by then the other thread has been joined.
    int offThread = 0;
    constexpr int kChanges = 5000;
    std::thread other([&] {
        for (int i = 0; i < kChanges; ++i)
            view.post([&, i] {
                order.push_back(i);
                if (std::this_thread::get_id() != windowThread) ++offThread;
            });
    });
    // The join comes before any pumping, so all 5000 changes are queued while the window's thread
    // handles nothing. A post that waited for its function to run would hang here.
    other.join();
    ASSERT_TRUE(pumpUntil([&] { return order.size() == kChanges; }));
    EXPECT_EQ(offThread, 0);
    // ASSERT stops at the first change out of order instead of reporting thousands of followers.
    for (int i = 0; i < kChanges; ++i)
        ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(AppWin32, TheEditBoxesTakeTheirTextsAtOnce) {
    auto w = makeWindow();
    MainView& view = *w;
    view.setText(Control::crcEdit, "BEEF");
    EXPECT_EQ(textOf(w->control(Control::crcEdit)), "BEEF");
    // The view takes its texts as Windows-1251 bytes, while textOf gives UTF-8 back, so this line
    // covers the conversion on the way into the control. No message is pumped between setting and
    // reading.
    view.setText(Control::deviceText, utf8ToCp1251("Устройство: KVD5   Текущая версия ПО: 1.1"));
    EXPECT_EQ(textOf(w->control(Control::deviceText)), "Устройство: KVD5   Текущая версия ПО: 1.1");
}

// Shows the window and has it and its controls drawn now, frames included.
void showDrawn(HWND window) {
    // The pixel tests read what is on the window, so painting must be finished before they look.
    // RDW_UPDATENOW paints before the call returns, and RDW_FRAME takes in the edges outside the
    // client areas.
    ShowWindow(window, SW_SHOW);
    RedrawWindow(window, nullptr, nullptr,
                 RDW_FRAME | RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pump();
}

// The bar's edge as the window shows it: seen at position 0, where the bar is all button face.
TEST(AppWin32, TheProgressBarsEdgeIsSeenAtZero) {
    auto w = makeWindow();
    HWND bar = w->control(Control::progressBar);
    showDrawn(w->window());
    const RECT place = placeOf(bar);
    const int middle = place.bottom / 2;
    // A window context, unlike a client one, starts at the outer corner of the control, so column
    // 0 and row 0 are the edge itself.
    HDC dc = GetWindowDC(bar);
    const COLORREF left = GetPixel(dc, 0, middle);
    const COLORREF top = GetPixel(dc, place.right / 2, 0);
    const COLORREF inside = GetPixel(dc, place.right / 2, middle);
    ReleaseDC(bar, dc);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    EXPECT_EQ(inside, face) << "the bar at 0";
    EXPECT_EQ(left, GetSysColor(COLOR_BTNSHADOW)) << "the edge's left side " << std::hex << left;
    EXPECT_EQ(top, GetSysColor(COLOR_BTNSHADOW)) << "its top " << std::hex << top;
}

// The port list's border as the window shows it: one flat line, the field's colour inside it.
TEST(AppWin32, ThePortListHasAFlatSingleLineBorder) {
    auto w = makeWindow();
    HWND list = w->control(Control::portList);
    showDrawn(w->window());
    HDC dc = GetWindowDC(list);
    const int middle = 12;
    const COLORREF line = GetPixel(dc, 0, middle);
    // A border two pixels thick would still show at offset 1, so the field's colour is expected
    // there, both from the left and from the top.
    const COLORREF inner = GetPixel(dc, 1, middle);
    const COLORREF top = GetPixel(dc, 30, 0);
    const COLORREF belowTop = GetPixel(dc, 30, 1);
    ReleaseDC(list, dc);
    EXPECT_EQ(line, GetSysColor(COLOR_BTNSHADOW)) << std::hex << line;
    EXPECT_EQ(top, GetSysColor(COLOR_BTNSHADOW)) << std::hex << top;
    EXPECT_EQ(inner, GetSysColor(COLOR_WINDOW)) << "no second, sunken line " << std::hex << inner;
    EXPECT_EQ(belowTop, GetSysColor(COLOR_WINDOW)) << std::hex << belowTop;
}

// A continuous bar in the button shadow colour on the button face, whatever the theme.
TEST(AppWin32, TheProgressBarIsAContinuousShadowBarOnTheButtonFace) {
    auto w = makeWindow();
    MainView& view = *w;
    // 508 of 1015 fills a hair over half the width. The samples at one quarter and just short of
    // the middle must therefore be filled, and the one at three quarters empty.
    view.setPosition(508);  // half of 0..1015
    HWND bar = w->control(Control::progressBar);
    RECT client{};
    GetClientRect(bar, &client);
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP target = CreateCompatibleBitmap(screen, client.right, client.bottom);
    ReleaseDC(nullptr, screen);
    const HGDIOBJ old = SelectObject(dc, target);
    // WM_PRINTCLIENT draws the control into the given context even though the window is hidden,
    // and PRF_ERASEBKGND includes the background that the empty part of the bar shows.
    SendMessageW(bar, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
    const int middle = client.bottom / 2;
    EXPECT_EQ(GetPixel(dc, client.right / 4, middle), GetSysColor(COLOR_BTNSHADOW));
    // Three pixels are left for rounding at the end of the filled part. A bar drawn in separate
    // blocks could show a gap at one of these samples.
    EXPECT_EQ(GetPixel(dc, client.right / 2 - 3, middle), GetSysColor(COLOR_BTNSHADOW));
    EXPECT_EQ(GetPixel(dc, client.right * 3 / 4, middle), GetSysColor(COLOR_BTNFACE));
    SelectObject(dc, old);
    DeleteObject(target);
    DeleteDC(dc);
}

TEST(AppWin32, TheProgressBarClipsToItsRange) {
    auto w = makeWindow();
    MainView& view = *w;
    HWND bar = w->control(Control::progressBar);
    // Here shown is the expected position and hides the helper function of that name. The first
    // pair gives the type for the braces after it.
    for (auto [set, shown] : {std::pair{500, 500}, {1015, 1015}, {5000, 1015}, {-3, 0}}) {
        view.setPosition(set);
        EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), shown) << set;
    }
}

// A placeholder build's refusal speaks Russian to a Windows user and names nothing that is not
// theirs (a build from source, a simulated device on a pseudo-terminal).
TEST(AppWin32, APlaceholderBuildsRefusalSpeaksToAWindowsUser) {
    std::string text = cp1251ToUtf8(placeholderRefusalText());
    EXPECT_NE(text.find("образ-заглушку"), std::string::npos) << text;
    const std::string zip = "-placeholder.zip";
    const auto at = text.find(zip);
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at, zip.size());
    for (const char c : text)
        EXPECT_FALSE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << "English in: " << text;
    EXPECT_EQ(text.find("псевдотерминал"), std::string::npos) << text;
}

// The program's version resource (the window's, which this test program carries too) names the
// product and its maker, as Explorer's Properties show them.
TEST(AppWin32, TheVersionResourceNamesTheProductAndItsMaker) {
    wchar_t path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<std::byte> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));
    const auto value = [&info](const wchar_t* name) {
        const std::wstring key = std::wstring(L"\\StringFileInfo\\041904B0\\") + name;
        void* text = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(info.data(), key.c_str(), &text, &length) || length == 0)
            return std::string();
        return test::utf8(static_cast<const wchar_t*>(text));
    };
    EXPECT_EQ(value(L"ProductName"), "Quorvalinda bootloader");
    EXPECT_EQ(value(L"CompanyName"), "Quorvalinda");
}

// A long port name is shown whole in the opened list, which grows for it; the field keeps its
// place and size.
TEST(AppWin32, TheOpenedListIsAsWideAsItsLongestName) {
    auto w = makeWindow();
    w->routes().switchDeliveryOn();  // no listing: no real port is touched
    HWND list = w->control(Control::portList);
    RECT field{};
    GetWindowRect(list, &field);
    MainView& view = *w;
    view.addEntry("COM3");
    const std::wstring longName = L"\\\\.\\USB Serial Port (FTDI FT232R USB UART A50285BI)";
    view.addEntry(test::utf8(longName));
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetComboBoxInfo(list, &info));
    HDC dc = GetDC(info.hwndList);
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(info.hwndList, WM_GETFONT, 0, 0)));
    SIZE text{};
    GetTextExtentPoint32W(dc, longName.c_str(), static_cast<int>(longName.size()), &text);
    SelectObject(dc, old);
    ReleaseDC(info.hwndList, dc);
    SendMessageW(list, CB_SHOWDROPDOWN, TRUE, 0);
    RECT client{};
    GetClientRect(info.hwndList, &client);
    EXPECT_GE(client.right - client.left, text.cx) << "the name is cut";
    SendMessageW(list, CB_SHOWDROPDOWN, FALSE, 0);
    RECT after{};
    GetWindowRect(list, &after);
    EXPECT_TRUE(EqualRect(&field, &after));
}

// Entries are appended unselected; a choice with the arrow keys reaches the routes on the next
// turn of the loop with the entry's text; typing chooses nothing.
TEST(AppWin32, AnArrowKeyChoosesAnEntryAndTypingChoosesNothing) {
    auto w = makeWindow();
    w->routes().switchDeliveryOn();  // no listing: no real port is touched
    MainView& view = *w;
    view.addEntry("COM249");
    view.addEntry("COM248");
    HWND list = w->control(Control::portList);
    EXPECT_EQ(SendMessageW(list, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(SendMessageW(list, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(textOf(list), "");
    // CB_GETLBTEXT is not told the size of the buffer, so the buffer must be large enough for the
    // entry: COM248 with its terminator takes 7 of the 16 characters.
    wchar_t second[16] = {};
    SendMessageW(list, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(second));
    EXPECT_EQ(test::utf8(second), "COM248");  // not sorted

    // The combo box passes its keyboard input to an inner edit field, so the keys below are sent
    // to that field, as they would arrive from a user.
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetComboBoxInfo(list, &info));
    SendMessageW(info.hwndItem, WM_CHAR, 'C', 0);
    // The choice is handled on a later turn of the loop, so the loop has to turn once before an
    // empty memory proves anything about typing.
    pump();
    EXPECT_TRUE(w->routes().portNameMemory().isNull());

    // With nothing selected, the Down key goes to the first entry, COM249.
    SendMessageW(info.hwndItem, WM_KEYDOWN, VK_DOWN, 0);
    EXPECT_TRUE(w->routes().portNameMemory().isNull());  // not yet: on the next turn
    ASSERT_TRUE(pumpUntil([&] { return !w->routes().portNameMemory().isNull(); }));
    EXPECT_EQ(w->routes().portNameMemory().text(), "COM249");
    // No such port: the identification's not-found text.
    EXPECT_EQ(textOf(w->control(Control::deviceText)), "На этом порту устройств не найдено.");
    EXPECT_TRUE(IsWindowEnabled(list));
}

// The callers compare the result with the window before they go on, because their focus checks
// presume that it really became the active one.
HWND shownAndFocused(MainWindow& w) {
    ShowWindow(w.window(), SW_SHOW);
    SetForegroundWindow(w.window());
    SetActiveWindow(w.window());
    return GetActiveWindow();
}

// The focused control disabled or hidden: the focus waits with the window until the same
// reaction enables or shows a control that takes it; Return then presses that button.
TEST(AppWin32, TheFocusGoesToTheControlThatTheReactionMakesAvailable) {
    auto w = makeWindow();
    MainView& view = *w;
    ASSERT_EQ(shownAndFocused(*w), w->window());
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetComboBoxInfo(w->control(Control::portList), &info));
    SetFocus(info.hwndItem);
    ASSERT_EQ(GetFocus(), info.hwndItem);
    // The device is found.
    view.setEnabled(Control::portList, DataValue(0));
    EXPECT_EQ(GetFocus(), w->window());
    // A text counts as true whatever it says, so this enables the button just as DataValue(1)
    // would.
    view.setEnabled(Control::writeButton, DataValue("QUORVALINDA"));
    EXPECT_EQ(GetFocus(), w->control(Control::writeButton));

    // The click, then the last screen.
    view.setEnabled(Control::writeButton, DataValue(0));
    view.setWindowEnabled(DataValue(0));
    for (Control c : {Control::portList, Control::deviceText, Control::progressBar,
                      Control::writeButton, Control::versionLabel})
        view.setVisible(c, DataValue(0));
    // The window is enabled before okButton appears, because a control inside a disabled window
    // could not take the focus.
    view.setWindowEnabled(DataValue(1));
    view.setVisible(Control::okButton, DataValue(1));
    EXPECT_EQ(GetFocus(), w->control(Control::okButton));
    // This test never calls start, so delivery is switched on by hand before the key press that
    // has to reach the routes.
    w->routes().switchDeliveryOn();
    // No message loop runs here, so the key message is built by hand and offered to takeMessage,
    // whose true result means that the window has used it.
    MSG enter{GetFocus(), WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    EXPECT_TRUE(w->takeMessage(enter));
    ASSERT_TRUE(pumpUntil([&] { return !IsWindow(w->window()); })) << "Return pressed OK";
}

TEST(AppWin32, WithNoControlToTakeItTabGoesOnFromTheWindow) {
    auto w = makeWindow();
    MainView& view = *w;
    ASSERT_EQ(shownAndFocused(*w), w->window());
    SetFocus(w->control(Control::deviceText));
    view.setVisible(Control::deviceText, DataValue(0));
    EXPECT_EQ(GetFocus(), w->window());
    MSG tab{w->window(), WM_KEYDOWN, VK_TAB, 0, 0, {}};
    EXPECT_TRUE(w->takeMessage(tab));
    HWND list = w->control(Control::portList);
    // The focus may be reported on the combo box or on its inner edit field; both count as the
    // list.
    EXPECT_TRUE(GetFocus() == list || IsChild(list, GetFocus()));
}

// Page Down and Page Up move the focus as Tab and Shift+Tab do; the port list keeps them.
TEST(AppWin32, ThePageKeysMoveTheFocusWhereTheControlLeavesThem) {
    auto w = makeWindow();
    MainView& view = *w;
    // A disabled button is passed over. With it enabled the round is writeButton, deviceText,
    // portList, and back to the button.
    view.setEnabled(Control::writeButton, DataValue(1));
    ASSERT_EQ(shownAndFocused(*w), w->window());
    HWND button = w->control(Control::writeButton);
    HWND device = w->control(Control::deviceText);
    HWND list = w->control(Control::portList);
    // The focus is read anew for each key, so every press goes to the control where the one before
    // left it.
    const auto press = [&](WPARAM key) {
        MSG m{GetFocus(), WM_KEYDOWN, key, 0, 0, {}};
        return w->takeMessage(m);
    };
    SetFocus(button);
    EXPECT_TRUE(press(VK_NEXT));
    EXPECT_EQ(GetFocus(), device);
    EXPECT_TRUE(press(VK_PRIOR));
    EXPECT_EQ(GetFocus(), button);
    EXPECT_TRUE(press(VK_PRIOR)) << "from the first, round to the last that takes the focus";
    EXPECT_TRUE(GetFocus() == list || IsChild(list, GetFocus()));
    press(VK_NEXT);
    EXPECT_TRUE(GetFocus() == list || IsChild(list, GetFocus())) << "the list uses the key";
}

TEST(AppWin32, ADisabledWindowCannotBeClosedAnEnabledOneClosesAndStopsDelivery) {
    auto w = makeWindow();
    w->routes().switchDeliveryOn();
    MainView& view = *w;
    view.setWindowEnabled(DataValue(0));
    // SendMessageW returns only after the message has been handled, so the window's survival can
    // be checked at once. closeWindow below is given turns of the loop instead.
    SendMessageW(w->window(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(w->window()));
    EXPECT_TRUE(w->routes().delivering());
    view.setWindowEnabled(DataValue(1));
    view.closeWindow();
    ASSERT_TRUE(pumpUntil([&] { return !IsWindow(w->window()); }));
    // The routes belong to the MainWindow object, which outlives its system window, so they can
    // still be asked here.
    EXPECT_FALSE(w->routes().delivering());
}

// While an upload runs (the window disabled) a log-off or a shut-down is held off; otherwise
// the window lets it go on. When the session ends all the same, the port is closed and delivery
// is off for good; a session end that was called off changes nothing.
TEST(AppWin32, TheWindowHoldsOffTheSessionsEndWhileItWritesAndClosesWhenItEnds) {
    auto w = makeWindow();
    w->routes().switchDeliveryOn();
    MainView& view = *w;
    EXPECT_EQ(SendMessageW(w->window(), WM_QUERYENDSESSION, 0, 0), TRUE);
    view.setWindowEnabled(DataValue(0));
    EXPECT_EQ(SendMessageW(w->window(), WM_QUERYENDSESSION, 0, 0), FALSE);
    EXPECT_EQ(SendMessageW(w->window(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    SendMessageW(w->window(), WM_ENDSESSION, FALSE, 0);
    EXPECT_TRUE(w->routes().delivering());
    view.setWindowEnabled(DataValue(1));
    EXPECT_EQ(SendMessageW(w->window(), WM_QUERYENDSESSION, 0, 0), TRUE);
    view.setWindowEnabled(DataValue(0));
    SendMessageW(w->window(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_FALSE(w->routes().delivering());
    EXPECT_FALSE(w->routes().port().isOpen());
}

TEST(AppWin32, OnlyAnExactFirstArgumentAsksForTheInfoBox) {
    struct Case {
        std::vector<const char*> args;
        bool info;
    };
    // The vectors hold no null pointer after the last argument as a real argv does, so
    // programRequest has to stay within the count it is given.
    const Case cases[] = {
        {{"prog", "/ih"}, true},       {{"prog"}, false},
        {{"prog", "/IH"}, false},      {{"prog", "/ihx"}, false},
        {{"prog", "x", "/ih"}, false}, {{"prog", "/ih", "more"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            programRequest(static_cast<int>(c.args.size()), c.args.data()) == ProgramRequest::Info,
            c.info)
            << c.args.size();
}

}  // namespace
}  // namespace qv
