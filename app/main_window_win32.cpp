#include "app/main_window_win32.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/text1251.h"

namespace qv {
namespace {

constexpr const wchar_t* kWindowClass = L"QuorvalindaBootloaderWindow";
constexpr UINT kRunPostedMessage = WM_APP + 1;
constexpr UINT kPortListChosenMessage = WM_APP + 2;
// crcEdit, never seen, takes the newest of its texts at most this often: an upload sets it once
// for every image byte, and each setting of a window's text is a trip through the system.
constexpr UINT_PTR kCrcTextTimer = 1;
constexpr UINT kCrcTextDelayMs = 50;
// While changes keep coming from other threads, the window's thread collects them on a short
// timer instead of being told of each one (an upload hands it one for every image byte).
constexpr UINT_PTR kPostedTimer = 2;
constexpr UINT kPostedDelayMs = 10;
constexpr int kFirstControlId = 100;  // below are IDOK and IDCANCEL, which dialog keys send
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr int kProgressMaximum = 1015;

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

}  // namespace

TClassSimpleForm_2130A70::Gdi::~Gdi() {
    for (HGDIOBJ object : {static_cast<HGDIOBJ>(normal8), static_cast<HGDIOBJ>(normal10),
                           static_cast<HGDIOBJ>(bold10), static_cast<HGDIOBJ>(errorSign)})
        if (object != nullptr) DeleteObject(object);
}

TClassSimpleForm_2130A70::TClassSimpleForm_2130A70(std::unique_ptr<TickSource> ticks,
                                                   SerialOptions serial) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX common{sizeof(INITCOMMONCONTROLSEX),
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&common);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TClassSimpleForm_2130A70::windowProc;
    wc.hInstance = instance;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, L"ASMA", IMAGE_ICON, 32, 32, 0));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, L"ASMA", IMAGE_ICON, 16, 16, 0));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);  // fails harmlessly when a second window registers it again

    gdi_.normal8 = makeFont(8, false);
    gdi_.normal10 = makeFont(10, false);
    gdi_.bold10 = makeFont(10, true);
    gdi_.errorSign = static_cast<HBITMAP>(
        LoadImageW(instance, L"BITMAP0", IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));

    // The frame around a client area of exactly 497 by 136, whatever the system's frame is.
    RECT outer{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&outer, kWindowStyle, FALSE, 0);
    window_ = CreateWindowExW(0, kWindowClass, L"Quorvalinda bootloader", kWindowStyle, 200, 200,
                              outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                              instance, this);
    if (window_ == nullptr) throw std::runtime_error("the main window could not be created");

    const DWORD child = WS_CHILD | WS_VISIBLE;
    // Controls in creation order.
    makeControl(Control::writeButton, L"BUTTON", L"Записать",
                child | WS_TABSTOP | BS_PUSHBUTTON | WS_DISABLED, 0, {5, 50, 85, 30}, gdi_.normal8);
    makeControl(Control::deviceText, L"EDIT", L"Выберите порт с подключённым устройством.",
                child | WS_TABSTOP | ES_LEFT | ES_READONLY | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                {110, 10, 320, 25}, gdi_.normal8);
    // The height of a combo box's window includes its list: room for 8 entries.
    HWND portList = makeControl(Control::portList, L"COMBOBOX", L"",
                                child | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, 0,
                                {10, 10, 85, 24 + 8 * 16}, gdi_.normal8);
    SendMessageW(portList, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), 18);  // 24 high closed
    SendMessageW(portList, CB_SETMINVISIBLE, 8, 0);
    HWND progress = makeControl(Control::progressBar, PROGRESS_CLASSW, L"", child | PBS_SMOOTH,
                                WS_EX_CLIENTEDGE, {5, 90, 485, 30}, nullptr);
    SetWindowTheme(progress, L" ", L" ");  // drawn in the colours below, not the theme's
    SendMessageW(progress, PBM_SETRANGE32, 0, kProgressMaximum);
    SendMessageW(progress, PBM_SETPOS, 0, 0);
    SendMessageW(progress, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(GetSysColor(COLOR_BTNFACE)));
    SendMessageW(progress, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(GetSysColor(COLOR_BTNSHADOW)));
    makeControl(Control::versionLabel, L"STATIC", L"Версия ПО для обновления:1.1 (для KVD5)",
                child | SS_LEFT | SS_NOPREFIX, 0, {110, 55, 272, 20}, gdi_.normal8);
    makeControl(Control::crcEdit, L"EDIT", L"FFFF",
                WS_CHILD | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                {45, 145, 85, 25}, gdi_.normal8);
    makeControl(Control::crcReceivedLabel, L"STATIC", L"CRC принятый:",
                child | SS_LEFT | SS_NOPREFIX, 0, {140, 150, 101, 20}, gdi_.normal8);
    makeControl(Control::crcLabel, L"STATIC", L"CRC:", child | SS_LEFT | SS_NOPREFIX, 0,
                {10, 150, 35, 20}, gdi_.normal8);
    makeControl(Control::okButton, L"BUTTON", L"OK", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON, 0,
                {190, 60, 115, 30}, gdi_.normal8);
    makeControl(Control::successLabel, L"STATIC",
                L"     ПО успешно обновлено!\r\nСбросте настройки по умолчанию!",
                WS_CHILD | SS_CENTER | SS_NOPREFIX, 0, {5, 0, 492, 54}, gdi_.bold10);
    makeControl(Control::errorLabel, L"STATIC", L"Ошибка при передаче данных!",
                WS_CHILD | WS_CLIPSIBLINGS | SS_CENTER | SS_NOPREFIX, 0, {0, 0, kClientWidth, 24},
                gdi_.normal10);
    HWND icon = makeControl(Control::errorIcon, L"STATIC", L"", WS_CHILD | SS_OWNERDRAW, 0,
                            {80, 3, 15, 14}, nullptr);
    makeControl(Control::checkLabel, L"STATIC", L"Проверьте все соединения и попробуйте ещё раз.",
                WS_CHILD | WS_CLIPSIBLINGS | SS_CENTER | SS_NOPREFIX, 0, {0, 0, kClientWidth, 24},
                gdi_.normal10);
    // A control made later lies on top where they overlap: the sign over errorLabel's text.
    SetWindowPos(icon, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

    for (Control c : {Control::versionLabel, Control::crcReceivedLabel, Control::crcLabel})
        sizeLabelToText(c);
    dockLabels();
    lastFocus_ = portList;

    if (!ticks) ticks = std::make_unique<TickTimer>();
    routes_ = std::make_unique<MainRoutes>(*this, std::move(ticks), std::move(serial));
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

HWND TClassSimpleForm_2130A70::makeControl(Control c, const wchar_t* windowClass,
                                           const wchar_t* text, DWORD style, DWORD exStyle,
                                           RECT place, HFONT font) {
    const int id = kFirstControlId + static_cast<int>(c);
    HWND hwnd =
        CreateWindowExW(exStyle, windowClass, text, style, place.left, place.top, place.right,
                        place.bottom, window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                        GetModuleHandleW(nullptr), nullptr);
    if (hwnd == nullptr) throw std::runtime_error("a control of the main window could not be made");
    if (font != nullptr) SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    controls_[static_cast<std::size_t>(c)] = hwnd;
    return hwnd;
}

// A label that sizes itself to its one-line text, from its top-left corner.
void TClassSimpleForm_2130A70::sizeLabelToText(Control c) {
    HWND label = control(c);
    wchar_t text[256];
    const int length = GetWindowTextW(label, text, 256);
    HDC dc = GetDC(label);
    const auto font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
    const HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32W(dc, text, length, &size);
    SelectObject(dc, old);
    ReleaseDC(label, dc);
    SetWindowPos(label, nullptr, 0, 0, size.cx, size.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TClassSimpleForm_2130A70::dockLabels() {
    int top = 0;
    for (Control c : {Control::errorLabel, Control::checkLabel}) {
        HWND label = control(c);
        if (!IsWindowVisible(label) && (GetWindowLongPtrW(label, GWL_STYLE) & WS_VISIBLE) == 0)
            continue;
        wchar_t text[256];
        const int length = GetWindowTextW(label, text, 256);
        HDC dc = GetDC(label);
        const auto font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
        const HGDIOBJ old = SelectObject(dc, font);
        RECT r{0, 0, kClientWidth, 0};
        DrawTextW(dc, text, length, &r, DT_CALCRECT | DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
        SelectObject(dc, old);
        ReleaseDC(label, dc);
        const int height = r.bottom - r.top;
        SetWindowPos(label, nullptr, 0, top, kClientWidth, height, SWP_NOZORDER | SWP_NOACTIVATE);
        top += height;
    }
}

void TClassSimpleForm_2130A70::start() {
    routes_->switchDeliveryOn();
    routes_->startUp();
    ShowWindow(window_, SW_SHOW);
    UpdateWindow(window_);
}

// A control that is disabled or hidden while it has the keyboard focus gives it to the window,
// so that Tab takes it on from there to the next control that takes input.
void TClassSimpleForm_2130A70::releaseFocus(Control c) {
    HWND focus = GetFocus();
    if (focus != nullptr && (focus == control(c) || IsChild(control(c), focus))) SetFocus(window_);
}

void TClassSimpleForm_2130A70::setVisible(Control c, const DataValue& value) {
    if (!value.truth()) releaseFocus(c);
    ShowWindow(control(c), value.truth() ? SW_SHOWNA : SW_HIDE);
    if (c == Control::errorLabel || c == Control::checkLabel) dockLabels();
}

void TClassSimpleForm_2130A70::setEnabled(Control c, const DataValue& value) {
    if (!value.truth()) releaseFocus(c);
    EnableWindow(control(c), value.truth() ? TRUE : FALSE);
}

// Only the edit boxes (deviceText, crcEdit) take a text.
void TClassSimpleForm_2130A70::setText(Control c, const std::string& cp1251) {
    if (c == Control::deviceText) {
        SetWindowTextW(control(c), fromCp1251(cp1251).c_str());
    } else if (c == Control::crcEdit) {
        const bool waiting = crcText_.has_value();
        crcText_ = cp1251;
        if (!waiting) SetTimer(window_, kCrcTextTimer, kCrcTextDelayMs, nullptr);
    }
}

void TClassSimpleForm_2130A70::showCrcText() {
    KillTimer(window_, kCrcTextTimer);
    if (!crcText_) return;
    SetWindowTextW(control(Control::crcEdit), fromCp1251(*crcText_).c_str());
    crcText_.reset();
}

void TClassSimpleForm_2130A70::setPosition(std::int32_t position) {
    SendMessageW(control(Control::progressBar), PBM_SETPOS,
                 static_cast<WPARAM>(std::clamp(position, 0, kProgressMaximum)), 0);
}

void TClassSimpleForm_2130A70::addEntry(const std::string& cp1251) {
    entries_.push_back(cp1251);
    // Appended at the end (the list is not sorted); the selection and the edit field stay.
    SendMessageW(control(Control::portList), CB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(fromCp1251(cp1251).c_str()));
}

void TClassSimpleForm_2130A70::setWindowEnabled(const DataValue& value) {
    EnableWindow(window_, value.truth() ? TRUE : FALSE);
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
    bool tell = false;
    {
        std::lock_guard lock(postMutex_);
        posted_.push_back(std::move(change));
        tell = !std::exchange(told_, true);
    }
    if (tell) PostMessageW(window_, kRunPostedMessage, 0, 0);
}

// Runs the posted changes in order. While they keep coming, a timer brings the window's thread
// back for the next ones; once a turn finds none, the next post tells it again.
void TClassSimpleForm_2130A70::runPosted() {
    bool ranAny = false;
    for (;;) {
        std::function<void()> change;
        {
            std::lock_guard lock(postMutex_);
            if (posted_.empty()) {
                if (!ranAny) told_ = false;
                break;
            }
            change = std::move(posted_.front());
            posted_.pop_front();
        }
        ranAny = true;
        change();
    }
    if (ranAny)
        SetTimer(window_, kPostedTimer, kPostedDelayMs, nullptr);
    else
        KillTimer(window_, kPostedTimer);
}

// A choice in portList, handled on the turn of the message loop after the list took it.
void TClassSimpleForm_2130A70::portListChanged(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return;
    routes_->portChosen(DataValue(entries_[static_cast<std::size_t>(index)]));
}

void TClassSimpleForm_2130A70::drawErrorIcon(const DRAWITEMSTRUCT& item) const {
    const RECT& r = item.rcItem;
    FillRect(item.hDC, &r, GetSysColorBrush(COLOR_BTNFACE));
    if (gdi_.errorSign == nullptr) return;
    BITMAP info{};
    if (GetObjectW(gdi_.errorSign, sizeof info, &info) == 0 || info.bmWidth <= 0 ||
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
    const HGDIOBJ old = SelectObject(source, gdi_.errorSign);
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
            if (id < kFirstControlId || routes_ == nullptr) return 0;  // Enter and Esc: nothing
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
            if (wParam == kCrcTextTimer) {
                showCrcText();
                return 0;
            }
            if (wParam == kPostedTimer) {
                runPosted();
                return 0;
            }
            break;
        case WM_CTLCOLORSTATIC: {
            const auto dc = reinterpret_cast<HDC>(wParam);
            const auto from = reinterpret_cast<HWND>(lParam);
            SetTextColor(dc, RGB(0, 0, 0));
            // The read-only deviceText shows the 3-D light colour; the labels the button face.
            const int colour = from == control(Control::deviceText) ? COLOR_3DLIGHT : COLOR_BTNFACE;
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
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace qv
