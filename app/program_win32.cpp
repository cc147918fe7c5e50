// Program entry of the window on Windows: "/ih" shows only the message box, "--version" prints
// what the program carries; otherwise the main window runs until it is closed. Exit code 0.
#include <windows.h>

#include <cstdio>
#include <utility>

#include "app/main_window_win32.h"
#include "app/program.h"

namespace qv {

int runProgram(int argc, char** argv, const DisplayEnvironment&, SerialOptions serial) {
    const ProgramRequest request = programRequest(argc, argv);
    if (request == ProgramRequest::Version) {
        // A GUI program has no console of its own: the text reaches a redirected stdout.
        std::fputs(versionText().c_str(), stdout);
        return 0;
    }
    if (request == ProgramRequest::Info) {
        MessageBoxW(nullptr, L"Сделано в HiAsm.", L"HiAsm Info", MB_OK);
        return 0;
    }
    {
        // Event delivery is off while everything is made and wired.
        MainWindow window(nullptr, std::move(serial));
        window.start();  // delivery on, the ports listed, the window shown
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            // Tab, Shift+Tab, the arrow keys and the page keys move the focus between the controls.
            if (window.takeMessage(message)) continue;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Closing fired the close event (the port closed) and switched delivery off for good;
        // leaving this scope destroys everything in the reverse order of creation.
    }
    return 0;
}

}  // namespace qv
