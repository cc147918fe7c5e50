// Program entry of the window on Windows: "/ih" shows only the message box; otherwise the main
// window runs until it is closed. The exit code is 0 in every case.
#include <windows.h>

#include <string_view>

#include "app/main_window_win32.h"
#include "app/program.h"

namespace qv {

bool isInfoRequest(int argc, const char* const* argv) {
    return argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == "/ih";
}

int runProgram(int argc, char** argv) {
    if (isInfoRequest(argc, argv)) {
        MessageBoxW(nullptr, L"Сделано в HiAsm.", L"HiAsm Info", MB_OK);
        return 0;
    }
    {
        MainWindow window;  // event delivery is off while everything is made and wired
        window.start();     // delivery on, the ports listed, the window shown
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            // Tab, Shift+Tab and the arrow keys move the focus between the controls.
            if (IsWindow(window.window()) && IsDialogMessageW(window.window(), &message)) continue;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Closing fired the close event (the port closed) and switched delivery off for good;
        // leaving this scope destroys everything in the reverse order of creation.
    }
    return 0;
}

}  // namespace qv
