// The console on Windows. A console window gets UTF-16 through WriteConsoleW, so that Cyrillic
// reads right whatever the code page; a file or a pipe gets the UTF-8 bytes. Escape sequences
// are used only when the console's mode, read back after asking for them, says it carries them
// out (Windows 10 and later); otherwise the progress bar is redrawn with a carriage return.
#include <windows.h>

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

}  // namespace

// What the run changed on the console, to be put back at its end: the console keeps its modes
// after the program ends.
struct Console::Impl {
    HANDLE handles[2] = {nullptr, nullptr};  // standard output, standard error
    bool console[2] = {false, false};
    std::atomic<bool> closed[2] = {false, false};
    DWORD outMode = 0;
    bool modeChanged = false;
    bool escapes = false;
};

Console::Console() : impl_(std::make_unique<Impl>()) {
    Impl& c = *impl_;
    c.handles[0] = GetStdHandle(STD_OUTPUT_HANDLE);
    c.handles[1] = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    c.console[1] = isConsole(c.handles[1], mode);
    if (!isConsole(c.handles[0], mode)) return;
    c.console[0] = true;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        SetConsoleMode(c.handles[0], mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        c.outMode = mode;
        c.modeChanged = true;
    }
    // A console may accept the request and still not do it: only the mode read back counts.
    DWORD now = 0;
    c.escapes = GetConsoleMode(c.handles[0], &now) && (now & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

Console::~Console() {
    putBack();
}

void Console::putBack() {
    Impl& c = *impl_;
    if (c.modeChanged) SetConsoleMode(c.handles[0], c.outMode);
    c.modeChanged = false;
}

bool Console::terminal() const {
    return impl_->console[0];
}

bool Console::escapes() const {
    return impl_->escapes;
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
        const std::wstring text = wide(utf8);
        for (std::size_t done = 0; done < text.size() && written;) {
            DWORD n = 0;
            written = WriteConsoleW(handle, text.data() + done,
                                    static_cast<DWORD>(text.size() - done), &n, nullptr) &&
                      n > 0;
            done += n;
        }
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
