// The flasher on Windows: the console (UTF-8 output, escape sequences for the progress bar), COM
// port names, and advice that fits a Windows system.
#include <windows.h>

#include <string>

#include "cli/texts.h"
#include "i18n/i18n.h"

namespace qv::flash {
namespace {

using i18n::N_;
using i18n::tr;

constexpr std::string_view kDevicePrefix = "\\\\.\\";

constexpr SystemTexts kTexts{
    "COM3",
    "COM4",
    N_("such as COM3"),
    N_("Give the port's name, COM1 to COM255, such as COM3 (\\\\.\\COM12 is COM12); "
       "--list shows the ports that are present and free."),
    "",
};

}  // namespace

// What the run changed on the console, to be put back at its end: the console keeps its code
// page and modes after the program ends.
struct Console::Impl {
    UINT outputCodePage = 0;  // 0: not changed
    HANDLE out = nullptr;
    DWORD outMode = 0;
    bool modeChanged = false;
    bool terminal = false;
};

Console::Console() : impl_(std::make_unique<Impl>()) {
    Impl& c = *impl_;
    // Every text the flasher writes is UTF-8.
    const UINT codePage = GetConsoleOutputCP();
    if (codePage != 0 && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        c.outputCodePage = codePage;
    // The progress bar redraws its line with an escape sequence, which a console takes from
    // Windows 10 on; elsewhere (an older console, a file, a pipe) plain progress lines are shown.
    c.out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (c.out == nullptr || c.out == INVALID_HANDLE_VALUE || !GetConsoleMode(c.out, &mode)) return;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        c.terminal = true;
    } else if (SetConsoleMode(c.out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        c.outMode = mode;
        c.modeChanged = true;
        c.terminal = true;
    }
}

Console::~Console() {
    const Impl& c = *impl_;
    if (c.modeChanged) SetConsoleMode(c.out, c.outMode);
    if (c.outputCodePage != 0) SetConsoleOutputCP(c.outputCodePage);
}

bool Console::terminal() const {
    return impl_->terminal;
}

int Console::columns() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (impl_->terminal && GetConsoleScreenBufferInfo(impl_->out, &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
    return 80;
}

std::string portFromArgument(const std::string& argument) {
    if (argument.starts_with(kDevicePrefix)) return argument.substr(kDevicePrefix.size());
    return argument;
}

const SystemTexts& systemTexts() {
    return kTexts;
}

std::string permissionHint(const std::string&) {
    return tr(
        "Ask the computer's administrator for the right to use the port, or run the "
        "flasher as a user who has it.");
}

std::string busyHint(const std::string&) {
    return tr(
        "Close the program that holds it (a terminal program, another flasher, the window "
        "quorvalinda-bootloader.exe), then try again.");
}

}  // namespace qv::flash
