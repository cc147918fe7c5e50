// console_screen PROGRAM [ARGS...]: runs a console program with a console screen buffer of its
// own as its standard output and error, then prints what the buffer shows, row by row, as
// UTF-8 (trailing blanks taken off), and ends with the program's exit code. Run by
// windows_flash_test under wine, to see the console as a person would.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring text = L"\"";
    for (const wchar_t c : argument) {
        if (c == L'"') text += L'\\';
        text += c;
    }
    return text + L"\"";
}

HANDLE screenBuffer() {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const auto make = [&] {
        return CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                         CONSOLE_TEXTMODE_BUFFER, nullptr);
    };
    HANDLE buffer = make();
    if (buffer != INVALID_HANDLE_VALUE) return buffer;
    // Started without a console of its own (wine's stand-in for one takes no screen buffers):
    // a new console, which the program inherits.
    FreeConsole();
    if (AllocConsole()) buffer = make();
    return buffer;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_screen PROGRAM [ARGS...]\n");
        return 2;
    }
    // What the test prints goes to the pipe that was standard output when it started.
    const HANDLE report = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE buffer = screenBuffer();
    if (buffer == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "console_screen: no console screen buffer (error %lu)\n",
                     GetLastError());
        return 2;
    }
    const COORD size{100, 60};
    SetConsoleScreenBufferSize(buffer, size);
    std::wstring command;
    for (int i = 1; i < argc; ++i)
        command += (i > 1 ? L" " : L"") + quoted(argv[i]);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = buffer;
    start.hStdError = buffer;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &start, &child)) {
        std::fprintf(stderr, "console_screen: cannot start the program (error %lu)\n",
                     GetLastError());
        return 2;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);

    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(buffer, &info);
    std::string screen;
    std::vector<wchar_t> row(static_cast<std::size_t>(info.dwSize.X));
    for (SHORT y = 0; y <= info.dwCursorPosition.Y && y < info.dwSize.Y; ++y) {
        DWORD n = 0;
        ReadConsoleOutputCharacterW(buffer, row.data(), static_cast<DWORD>(row.size()), COORD{0, y},
                                    &n);
        std::wstring text(row.data(), n);
        text.erase(text.find_last_not_of(L' ') + 1);
        screen += utf8(text) + "\n";
    }
    CloseHandle(buffer);
    std::fprintf(stderr, "console_screen: buffer %dx%d, cursor at row %d\n", info.dwSize.X,
                 info.dwSize.Y, info.dwCursorPosition.Y);
    DWORD written = 0;
    WriteFile(report, screen.data(), static_cast<DWORD>(screen.size()), &written, nullptr);
    return static_cast<int>(code);
}
