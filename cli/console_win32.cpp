// The console on Windows. A console window gets UTF-16 through WriteConsoleW, so that Cyrillic
// reads right whatever the code page; a file or a pipe gets the UTF-8 bytes. The few cursor
// movements the progress line and the board are written with (CR, ESC[nA, ESC[K, ESC[J) are
// carried out here through the console's own interface and never reach the console as text: a
// console may say it takes escape sequences and still show them (wine's does).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "cli/console.h"

namespace qv::flash {
namespace {

// Whether a handle is a console (its mode can be read).
bool isConsole(HANDLE handle, DWORD& mode) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                            size);
    return text;
}

// Writes UTF-16 text at the cursor; false when the console takes nothing.
bool writeText(HANDLE handle, std::wstring_view text) {
    while (!text.empty()) {
        DWORD n = 0;
        if (!WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) ||
            n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

// Blanks `cells` character cells from the cursor on, leaving the cursor where it is.
void blank(HANDLE handle, const CONSOLE_SCREEN_BUFFER_INFO& info, DWORD cells) {
    DWORD n = 0;
    FillConsoleOutputCharacterW(handle, L' ', cells, info.dwCursorPosition, &n);
    FillConsoleOutputAttribute(handle, info.wAttributes, cells, info.dwCursorPosition, &n);
}

// Carries out one cursor movement: 'A' (up `count` lines), 'K' (blank to the line's end), 'J'
// (blank to the buffer's end).
void move(HANDLE handle, char what, int count) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handle, &info)) return;
    COORD at = info.dwCursorPosition;
    const DWORD width = static_cast<DWORD>(info.dwSize.X);
    switch (what) {
        case 'A':
            at.Y = static_cast<SHORT>(std::max(at.Y - std::max(count, 1), 0));
            SetConsoleCursorPosition(handle, at);
            break;
        case 'K':
            blank(handle, info, width - static_cast<DWORD>(at.X));
            break;
        case 'J':
            blank(handle, info,
                  static_cast<DWORD>(info.dwSize.Y - at.Y) * width - static_cast<DWORD>(at.X));
            break;
        default:
            break;
    }
}

// Writes our UTF-8 output to a console: the text through WriteConsoleW, the movements through
// the console's interface; any other escape sequence is dropped.
bool writeConsole(HANDLE handle, std::string_view utf8) {
    while (!utf8.empty()) {
        const auto special = utf8.find_first_of("\r\x1b");
        if (!writeText(handle, wide(utf8.substr(0, special)))) return false;
        if (special == std::string_view::npos) break;
        utf8.remove_prefix(special);
        if (utf8.front() == '\r') {
            // A control character, which the console carries out itself.
            if (!writeText(handle, L"\r")) return false;
            utf8.remove_prefix(1);
            continue;
        }
        // ESC [ digits letter
        std::size_t end = 1;
        int count = 0;
        if (end < utf8.size() && utf8[end] == '[') {
            ++end;
            while (end < utf8.size() && utf8[end] >= '0' && utf8[end] <= '9' && count < 10000)
                count = count * 10 + (utf8[end++] - '0');
        }
        if (end < utf8.size()) move(handle, utf8[end], count);
        utf8.remove_prefix(std::min(end + 1, utf8.size()));
    }
    return true;
}

}  // namespace

// The two streams and whether each is a console.
struct Console::Impl {
    HANDLE handles[2] = {nullptr, nullptr};  // standard output, standard error
    bool console[2] = {false, false};
    std::atomic<bool> closed[2] = {false, false};
};

Console::Console() : impl_(std::make_unique<Impl>()) {
    Impl& c = *impl_;
    c.handles[0] = GetStdHandle(STD_OUTPUT_HANDLE);
    c.handles[1] = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    c.console[1] = isConsole(c.handles[1], mode);
    c.console[0] = isConsole(c.handles[0], mode);
}

Console::~Console() {
    putBack();
}

// The console's modes are never changed.
void Console::putBack() {}

bool Console::terminal() const {
    return impl_->console[0];
}

// The movements are carried out here on every console.
bool Console::escapes() const {
    return impl_->console[0];
}

int Console::columns() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (impl_->console[0] && GetConsoleScreenBufferInfo(impl_->handles[0], &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
    return 80;
}

int Console::rows() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (impl_->console[0] && GetConsoleScreenBufferInfo(impl_->handles[0], &info)) {
        const int height = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (height > 0) return height;
    }
    return 24;
}

void Console::write(Stream stream, std::string_view utf8) {
    const int index = stream == Stream::Out ? 0 : 1;
    Impl& c = *impl_;
    if (c.closed[index].load() || utf8.empty()) return;
    const HANDLE handle = c.handles[index];
    bool written = true;
    if (c.console[index]) {
        written = writeConsole(handle, utf8);
    } else {
        while (!utf8.empty() && written) {
            DWORD n = 0;
            written =
                WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &n, nullptr) &&
                n > 0;
            utf8.remove_prefix(n);
        }
    }
    // A pipe whose reader has gone, a console that was closed: nothing more is written there.
    if (!written) c.closed[index].store(true);
}

bool Console::ownWindow() const {
    // Started from Explorer, the console was made for this process and holds it alone.
    DWORD processes[2] = {};
    return impl_->console[0] && GetConsoleProcessList(processes, 2) == 1;
}

void Console::waitForKey() {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    FlushConsoleInputBuffer(in);
    for (;;) {
        INPUT_RECORD record{};
        DWORD n = 0;
        if (!ReadConsoleInputW(in, &record, 1, &n) || n == 0) return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
    }
}

}  // namespace qv::flash
