#include "app/main_window_win32.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "app/window_table.h"
#include "core/text1251.h"

namespace qv {
namespace {

constexpr const wchar_t* kWindowClass = L"QuorvalindaBootloaderWindow";
constexpr UINT kRunPostedMessage = WM_APP + 1;
constexpr UINT kPortListChosenMessage = WM_APP + 2;
// Values posted from other threads wait for their frame on this timer.
constexpr UINT_PTR kPostedTimer = 1;
constexpr int kFirstControlId = 100;  // below are IDOK and IDCANCEL, which dialog keys send
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// The height of an entry of the opened port list: a combo box's window is as high as the closed
// box and its opened list together.
constexpr int kListItemHeight = 16;
// Shown by the system beside the window while it holds off a log-off or a shut-down.
constexpr const wchar_t* kShutdownBlockReason =
    L"Идёт запись прошивки в устройство. Прерванная запись оставит устройство без рабочей "
    L"программы.";

std::wstring toWide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
    return wide;
}

std::wstring fromCp1251(const std::string& bytes) {
    return toWide(cp1251ToUtf8(bytes));
}

// "MS Sans Serif" at the given point size; where the system lacks it, its font mapper picks the
// nearest sans-serif.
HFONT makeFont(int pointSize, bool bold) {
    HDC screen = GetDC(nullptr);
    const int height = -MulDiv(pointSize, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    return CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       VARIABLE_PITCH | FF_SWISS, L"MS Sans Serif");
}

int systemColour(ControlColour colour) {
    switch (colour) {
        case ControlColour::light3d:
            return COLOR_3DLIGHT;
        case ControlColour::window:
            return COLOR_WINDOW;
        case ControlColour::buttonFace:
            break;
    }
    return COLOR_BTNFACE;
}

// The toolkit's control of each kind: its window class and styles.
struct NativeControl {
    const wchar_t* windowClass;
    DWORD style;
    DWORD exStyle;
};

NativeControl nativeControl(const ControlRow& row) {
    const DWORD sunken = row.edge == ControlEdge::sunken ? WS_EX_CLIENTEDGE : 0;
    switch (row.kind) {
        case ControlKind::button:
            return {L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, 0};
        case ControlKind::edit:
            return {L"EDIT",
                    WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL |
                        static_cast<DWORD>(row.readOnly ? ES_READONLY : 0),
                    sunken};
        case ControlKind::comboBox:
            return {L"COMBOBOX", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, 0};
        case ControlKind::progressBar:
            // The bar control keeps a static edge: thin, and seen also at position 0.
            return {PROGRESS_CLASSW, PBS_SMOOTH,
                    static_cast<DWORD>(row.edge == ControlEdge::sunken ? WS_EX_STATICEDGE : 0)};
        case ControlKind::label:
            return {L"STATIC",
                    SS_NOPREFIX | static_cast<DWORD>(row.centred ? SS_CENTER : SS_LEFT) |
                        static_cast<DWORD>(row.sizing == ControlSizing::dockedTop ? WS_CLIPSIBLINGS
                                                                                  : 0),
                    0};
        case ControlKind::picture:
            break;
    }
    return {L"STATIC", SS_OWNERDRAW, 0};
}

// A flat single-line border over the combo box's own edge, drawn after the box has painted.
LRESULT CALLBACK flatBorder(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                            DWORD_PTR) {
    const LRESULT result = DefSubclassProc(hwnd, message, wParam, lParam);
    if (message == WM_PAINT || message == WM_ENABLE || message == WM_SETFOCUS ||
        message == WM_KILLFOCUS) {
        RECT r{};
        GetClientRect(hwnd, &r);
        HDC dc = GetDC(hwnd);
        FrameRect(dc, &r, GetSysColorBrush(COLOR_BTNSHADOW));
        InflateRect(&r, -1, -1);
        FrameRect(dc, &r, GetSysColorBrush(IsWindowEnabled(hwnd) ? COLOR_WINDOW : COLOR_BTNFACE));
        ReleaseDC(hwnd, dc);
    }
    return result;
}

// The table's row of one of `window`'s own controls; nothing for any other window.
const ControlRow* rowOfChild(HWND window, HWND child) {
    if (child == nullptr || GetParent(child) != window) return nullptr;
    const int index = GetDlgCtrlID(child) - kFirstControlId;
    if (index < 0 || index >= kControlCount) return nullptr;
    return &rowOf(static_cast<Control>(index));
}

bool takesFocus(HWND hwnd) {
    return IsWindowEnabled(hwnd) && (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_VISIBLE) &&
           (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_TABSTOP);
}

}  // namespace

TClassSimpleForm_2130A70::Gdi::~Gdi() {
    for (const Font& font : fonts)
        if (font.handle != nullptr) DeleteObject(font.handle);
    if (picture != nullptr) DeleteObject(picture);
}

HFONT TClassSimpleForm_2130A70::Gdi::font(int pointSize, bool bold) {
    for (const Font& f : fonts)
        if (f.pointSize == pointSize && f.bold == bold) return f.handle;
    fonts.push_back({pointSize, bold, makeFont(pointSize, bold)});
    return fonts.back().handle;
}

TClassSimpleForm_2130A70::TClassSimpleForm_2130A70(std::unique_ptr<TickSource> ticks,
                                                   SerialOptions serial, UploadGuard guard)
    : posted_([this] { PostMessageW(window_, kRunPostedMessage, 0, 0); }) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX common{sizeof(INITCOMMONCONTROLSEX),
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&common);

    const std::wstring icon = toWide(kWindowFrame.icon);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TClassSimpleForm_2130A70::windowProc;
    wc.hInstance = instance;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, icon.c_str(), IMAGE_ICON, 32, 32, 0));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, icon.c_str(), IMAGE_ICON, 16, 16, 0));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);  // fails harmlessly when a second window registers it again

    // The frame around the fixed client area, whatever the system's frame is.
    RECT outer{0, 0, kWindowFrame.clientWidth, kWindowFrame.clientHeight};
    AdjustWindowRectEx(&outer, kWindowStyle, FALSE, 0);
    window_ = CreateWindowExW(0, kWindowClass, toWide(kWindowFrame.title).c_str(), kWindowStyle,
                              kWindowFrame.left, kWindowFrame.top, outer.right - outer.left,
                              outer.bottom - outer.top, nullptr, nullptr, instance, this);
    if (window_ == nullptr) throw std::runtime_error("the main window could not be created");

    for (const ControlRow& row : kControlTable)
        makeControl(row);
    dockLabels();
    lastFocus_ = control(Control::portList);

    if (!ticks) ticks = std::make_unique<TickTimer>();
    routes_ = std::make_unique<MainRoutes>(*this, std::move(ticks), std::move(serial),
                                           embeddedImage(), std::move(guard));
}

TClassSimpleForm_2130A70::~TClassSimpleForm_2130A70() {
    // The routes go first, while every control still exists: delivery off, then the port,
    // the upload sequencer and the identification unit.
    routes_.reset();
    if (window_ != nullptr && IsWindow(window_)) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
}

// Made in table order, which is the tab order.
void TClassSimpleForm_2130A70::makeControl(const ControlRow& row) {
    const NativeControl native = nativeControl(row);
    const int id = kFirstControlId + static_cast<int>(row.control);
    const ControlPlace& p = row.place;
    const int height = row.kind == ControlKind::comboBox
                           ? p.height + kPortListVisibleEntries * kListItemHeight
                           : p.height;
    const DWORD style =
        WS_CHILD | native.style | (row.visible ? WS_VISIBLE : 0) | (row.enabled ? 0 : WS_DISABLED);
    const std::wstring text = row.kind == ControlKind::picture ? std::wstring() : toWide(row.text);
    HWND hwnd =
        CreateWindowExW(native.exStyle, native.windowClass, text.c_str(), style, p.left, p.top,
                        p.width, height, window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                        GetModuleHandleW(nullptr), nullptr);
    if (hwnd == nullptr) throw std::runtime_error("a control of the main window could not be made");
    controls_[static_cast<std::size_t>(row.control)] = hwnd;
    if (row.pointSize > 0)
        SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(gdi_.font(row.pointSize, row.bold)),
                     FALSE);
    if (row.sizing == ControlSizing::toText) sizeLabelToText(row.control);
    switch (row.kind) {
        case ControlKind::comboBox:
            SetWindowTheme(hwnd, L" ", L" ");  // the border below, not the theme's
            SetWindowSubclass(hwnd, &flatBorder, 0, 0);
            SendMessageW(hwnd, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), p.height - 6);
            SendMessageW(hwnd, CB_SETMINVISIBLE, kPortListVisibleEntries, 0);
            break;
        case ControlKind::progressBar:
            SetWindowTheme(hwnd, L" ", L" ");  // drawn in the colours below, not the theme's
            SendMessageW(hwnd, PBM_SETRANGE32, 0, kProgressMaximum);
            SendMessageW(hwnd, PBM_SETPOS, 0, 0);
            SendMessageW(hwnd, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(GetSysColor(COLOR_BTNFACE)));
            SendMessageW(hwnd, PBM_SETBARCOLOR, 0,
                         static_cast<LPARAM>(GetSysColor(COLOR_BTNSHADOW)));
            break;
        case ControlKind::picture:
            // A control made later lies on top where they overlap: the sign over errorLabel's
            // text. (The system stacks a new control under the others, and keeps the tab order
            // in that stacking, so only the picture, which takes no focus, is moved.)
            SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            gdi_.picture =
                static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr), toWide(row.text).c_str(),
                                                IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
            break;
        default:
            break;
    }
}

// A label that sizes itself to its one-line text, from its top-left corner.
void TClassSimpleForm_2130A70::sizeLabelToText(Control c) {
    HWND label = control(c);
    const SIZE size = textExtent(label, nullptr);
    SetWindowPos(label, nullptr, 0, 0, size.cx, size.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The size of a control's text in its font: on one line, or broken into lines at `width` and
// centred when given.
SIZE TClassSimpleForm_2130A70::textExtent(HWND hwnd, const int* width) const {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    const int length = GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()));
    HDC dc = GetDC(hwnd);
    const auto font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
    const HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    if (width == nullptr) {
        GetTextExtentPoint32W(dc, text.c_str(), length, &size);
    } else {
        RECT r{0, 0, *width, 0};
        DrawTextW(dc, text.c_str(), length, &r,
                  DT_CALCRECT | DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
        size = {r.right - r.left, r.bottom - r.top};
    }
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return size;
}

void TClassSimpleForm_2130A70::dockLabels() {
    qv::dockLabels(
        [this](Control c) { return (GetWindowLongPtrW(control(c), GWL_STYLE) & WS_VISIBLE) != 0; },
        [this](Control c, int width) {
            return static_cast<int>(textExtent(control(c), &width).cy);
        },
        [this](Control c, const ControlPlace& p) {
            SetWindowPos(control(c), nullptr, p.left, p.top, p.width, p.height,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        });
}

void TClassSimpleForm_2130A70::start() {
    routes_->switchDeliveryOn();
    routes_->startUp();
    ShowWindow(window_, SW_SHOW);
    UpdateWindow(window_);
}

// A control that is disabled or hidden while it has the keyboard focus gives it to the window
// (Tab takes it on from there) ...
void TClassSimpleForm_2130A70::releaseFocus(Control c) {
    HWND focus = GetFocus();
    if (focus != nullptr && (focus == control(c) || IsChild(control(c), focus))) SetFocus(window_);
}

// ... until a control that takes the focus is enabled or shown: "Записать" once the device is
// found, "OK" on the last screens.
void TClassSimpleForm_2130A70::adoptFocus(Control c) {
    HWND hwnd = control(c);
    if (!takesFocus(hwnd) || !IsWindowEnabled(window_)) return;
    if (GetActiveWindow() != window_) {
        // Taken when the window is next activated.
        if (lastFocus_ == nullptr || !takesFocus(lastFocus_)) lastFocus_ = hwnd;
        return;
    }
    HWND focus = GetFocus();
    if (focus == nullptr || focus == window_) SetFocus(hwnd);
}

void TClassSimpleForm_2130A70::setVisible(Control c, const DataValue& value) {
    if (!value.truth()) releaseFocus(c);
    ShowWindow(control(c), value.truth() ? SW_SHOWNA : SW_HIDE);
    if (rowOf(c).sizing == ControlSizing::dockedTop) dockLabels();
    if (value.truth()) adoptFocus(c);
}

void TClassSimpleForm_2130A70::setEnabled(Control c, const DataValue& value) {
    if (!value.truth()) releaseFocus(c);
    EnableWindow(control(c), value.truth() ? TRUE : FALSE);
    if (value.truth()) adoptFocus(c);
}

// Only the edit boxes (deviceText, crcEdit) take a text.
void TClassSimpleForm_2130A70::setText(Control c, const std::string& cp1251) {
    if (rowOf(c).kind == ControlKind::edit) SetWindowTextW(control(c), fromCp1251(cp1251).c_str());
}

void TClassSimpleForm_2130A70::setPosition(std::int32_t position) {
    SendMessageW(control(Control::progressBar), PBM_SETPOS,
                 static_cast<WPARAM>(std::clamp(position, 0, kProgressMaximum)), 0);
}

void TClassSimpleForm_2130A70::addEntry(const std::string& cp1251) {
    entries_.push_back(cp1251);
    // Appended at the end (the list is not sorted); the selection and the edit field stay.
    HWND list = control(Control::portList);
    const std::wstring name = fromCp1251(cp1251);
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    // The opened list is as wide as its longest name (the field keeps its place and size; the
    // list is never narrower than it): the text, the items' margins, the list's edges and a
    // scroll bar.
    HDC dc = GetDC(list);
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(list, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, name.c_str(), static_cast<int>(name.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(list, dc);
    const int width =
        size.cx + 8 + 2 * GetSystemMetrics(SM_CXEDGE) + GetSystemMetrics(SM_CXVSCROLL);
    const LRESULT now = SendMessageW(list, CB_GETDROPPEDWIDTH, 0, 0);
    if (now != CB_ERR && width > now)
        SendMessageW(list, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(width), 0);
}

// The window is disabled exactly while an upload runs: the system is asked meanwhile to hold off
// a log-off or a shut-down, with the reason shown.
void TClassSimpleForm_2130A70::setWindowEnabled(const DataValue& value) {
    EnableWindow(window_, value.truth() ? TRUE : FALSE);
    writing_ = !value.truth();
    if (writing_)
        ShutdownBlockReasonCreate(window_, kShutdownBlockReason);
    else
        ShutdownBlockReasonDestroy(window_);
    // Enabled again: the keyboard comes back to the window (Tab then goes on to the next
    // control), also where disabling it took the window's activation away (as wine does).
    if (!value.truth()) return;
    HWND focus = GetFocus();
    if (focus == nullptr || (focus != window_ && !IsChild(window_, focus))) SetFocus(window_);
}

void TClassSimpleForm_2130A70::closeWindow() {
    PostMessageW(window_, WM_CLOSE, 0, 0);
}

// A modal warning owned by the window; the texts are shown as they are, never interpreted.
void TClassSimpleForm_2130A70::showMessage(const std::string& title, const std::string& text) {
    MessageBoxW(window_, fromCp1251(text).c_str(), fromCp1251(title).c_str(),
                MB_OK | MB_ICONWARNING);
}

void TClassSimpleForm_2130A70::post(std::function<void()> change) {
    posted_.post(std::move(change));
}

void TClassSimpleForm_2130A70::postValue(Control c, std::function<void()> change) {
    posted_.postValue(c, std::move(change));
}

void TClassSimpleForm_2130A70::runPosted() {
    KillTimer(window_, kPostedTimer);
    if (const auto wait = posted_.run()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
        SetTimer(window_, kPostedTimer, static_cast<UINT>(std::max<long long>(ms, 1)), nullptr);
    }
}

// Page Up and Page Down move the focus as Tab and Shift+Tab do, where the focused control
// leaves them (the port list moves its selection with them); then the dialog keys.
bool TClassSimpleForm_2130A70::takeMessage(MSG& message) {
    if (!IsWindow(window_)) return false;
    if (message.message == WM_KEYDOWN &&
        (message.wParam == VK_PRIOR || message.wParam == VK_NEXT) && GetKeyState(VK_SHIFT) >= 0 &&
        GetKeyState(VK_CONTROL) >= 0 && GetKeyState(VK_MENU) >= 0) {
        HWND focus = GetFocus();
        HWND list = control(Control::portList);
        if (focus != nullptr && (focus == window_ || IsChild(window_, focus)) && focus != list &&
            !IsChild(list, focus)) {
            HWND from = focus == window_ ? nullptr : focus;
            while (from != nullptr && GetParent(from) != window_)
                from = GetParent(from);
            if (HWND next = GetNextDlgTabItem(window_, from, message.wParam == VK_PRIOR))
                SetFocus(next);
            return true;
        }
    }
    return IsDialogMessageW(window_, &message) != FALSE;
}

// A choice in portList, handled on the turn of the message loop after the list took it.
void TClassSimpleForm_2130A70::portListChanged(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return;
    routes_->portChosen(DataValue(entries_[static_cast<std::size_t>(index)]));
}

void TClassSimpleForm_2130A70::drawErrorIcon(const DRAWITEMSTRUCT& item) const {
    const RECT& r = item.rcItem;
    FillRect(item.hDC, &r, GetSysColorBrush(COLOR_BTNFACE));
    if (gdi_.picture == nullptr) return;
    BITMAP info{};
    if (GetObjectW(gdi_.picture, sizeof info, &info) == 0 || info.bmWidth <= 0 ||
        info.bmHeight <= 0)
        return;
    // The largest size that fits with the proportions kept, centred; the strips it leaves show
    // the control's colour. Halftone: each target pixel averages the source pixels it covers.
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    int fitWidth = width;
    int fitHeight = static_cast<int>(static_cast<long long>(info.bmHeight) * width / info.bmWidth);
    if (fitHeight > height) {
        fitHeight = height;
        fitWidth = static_cast<int>(static_cast<long long>(info.bmWidth) * height / info.bmHeight);
    }
    if (fitWidth <= 0 || fitHeight <= 0) return;
    HDC source = CreateCompatibleDC(item.hDC);
    const HGDIOBJ old = SelectObject(source, gdi_.picture);
    const int oldMode = SetStretchBltMode(item.hDC, HALFTONE);
    SetBrushOrgEx(item.hDC, 0, 0, nullptr);
    StretchBlt(item.hDC, r.left + (width - fitWidth) / 2, r.top + (height - fitHeight) / 2,
               fitWidth, fitHeight, source, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    SetStretchBltMode(item.hDC, oldMode);
    SelectObject(source, old);
    DeleteDC(source);
}

LRESULT CALLBACK TClassSimpleForm_2130A70::windowProc(HWND hwnd, UINT message, WPARAM wParam,
                                                      LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* made = static_cast<TClassSimpleForm_2130A70*>(create->lpCreateParams);
        made->window_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(made));
    }
    auto* self =
        reinterpret_cast<TClassSimpleForm_2130A70*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
}

LRESULT TClassSimpleForm_2130A70::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            const int code = HIWORD(wParam);
            if (id == IDOK) {
                // Return presses the focused button, as in a dialog; elsewhere it does nothing.
                HWND focus = GetFocus();
                if (const ControlRow* row = rowOfChild(window_, focus);
                    row != nullptr && row->kind == ControlKind::button)
                    SendMessageW(window_, WM_COMMAND,
                                 MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(focus)), BN_CLICKED),
                                 reinterpret_cast<LPARAM>(focus));
                return 0;
            }
            if (id < kFirstControlId || routes_ == nullptr) return 0;  // Esc: nothing
            const auto c = static_cast<Control>(id - kFirstControlId);
            if (c == Control::portList && code == CBN_SELCHANGE) {
                // Reported once the list has taken the entry, on the next turn of the loop.
                const LRESULT index = SendMessageW(control(c), CB_GETCURSEL, 0, 0);
                PostMessageW(window_, kPortListChosenMessage, static_cast<WPARAM>(index), 0);
            } else if (c == Control::writeButton && code == BN_CLICKED) {
                routes_->writeClicked();
            } else if (c == Control::okButton && code == BN_CLICKED) {
                routes_->okClicked();
            }
            return 0;
        }
        case kPortListChosenMessage:
            if (routes_ != nullptr) portListChanged(static_cast<int>(wParam));
            return 0;
        case kRunPostedMessage:
            runPosted();
            return 0;
        case WM_TIMER:
            if (wParam == kPostedTimer) {
                runPosted();
                return 0;
            }
            break;
        case WM_CTLCOLORSTATIC: {
            const auto dc = reinterpret_cast<HDC>(wParam);
            const auto from = reinterpret_cast<HWND>(lParam);
            SetTextColor(dc, RGB(0, 0, 0));
            const ControlRow* row = rowOfChild(window_, from);
            const int colour = row != nullptr ? systemColour(row->colour) : COLOR_BTNFACE;
            SetBkColor(dc, GetSysColor(colour));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(colour));
        }
        case WM_CTLCOLOREDIT:
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(0, 0, 0));
            return DefWindowProcW(window_, message, wParam, lParam);
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
            if (item->hwndItem == control(Control::errorIcon)) {
                drawErrorIcon(*item);
                return TRUE;
            }
            return FALSE;
        }
        case WM_NCHITTEST: {
            // A press on a free spot of the client area moves the window like its title bar.
            const LRESULT hit = DefWindowProcW(window_, message, wParam, lParam);
            return hit == HTCLIENT ? HTCAPTION : hit;
        }
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE) {
                HWND focus = GetFocus();
                if (focus != nullptr && IsChild(window_, focus)) lastFocus_ = focus;
            } else if (lastFocus_ != nullptr && IsWindowEnabled(lastFocus_) &&
                       IsWindowVisible(lastFocus_)) {
                SetFocus(lastFocus_);
                return 0;
            }
            break;
        case WM_CLOSE:
            // A disabled window takes no input, closing included.
            if (!IsWindowEnabled(window_)) return 0;
            if (routes_ != nullptr) {
                routes_->closeEvent();
                routes_->switchDeliveryOffForGood();
            }
            DestroyWindow(window_);
            return 0;
        case WM_QUERYENDSESSION:
            // A log-off or a shut-down waits while an upload runs.
            return writing_ ? FALSE : TRUE;
        case WM_ENDSESSION:
            // The session ends all the same (forced, or the user chose to end it): the system
            // may end the process once this returns, so the port is closed now.
            if (wParam != FALSE && routes_ != nullptr) routes_->endRequested();
            return 0;
        case WM_DESTROY:
            ShutdownBlockReasonDestroy(window_);
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace qv
