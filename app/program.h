// Program entry of the window. Only the first argument means anything: "/ih" shows only the
// message box, "--version" prints what the program is and which firmware image it carries;
// otherwise the main window runs until it is closed. Every other argument is ignored, and none
// reaches the toolkit. Exit code 0, 1 when there is no display to show anything on, or 130 when
// the window was ended by SIGINT, SIGTERM or SIGQUIT (the port closed, its line put back).
#pragma once

#include <memory>
#include <string>

#include "serial/serial.h"

class QMessageBox;

namespace qv {

enum class ProgramRequest {
    Window,   // the main window
    Info,     // "/ih": the message box alone
    Version,  // "--version": two lines on standard output, no window
};

// What the first argument asks for ("/ih" and "--version" exactly, letter case counts).
ProgramRequest programRequest(int argc, const char* const* argv);

// The message box of "/ih": "Сделано в HiAsm." titled "HiAsm Info", one OK button, no owner.
std::unique_ptr<QMessageBox> makeInfoBox();

// "quorvalinda-bootloader VERSION", then the line that names the firmware image built in.
std::string versionText();

// What the environment says about the displays the toolkit could use (read in main).
struct DisplayEnvironment {
    std::string qpaPlatform;     // QT_QPA_PLATFORM
    std::string x11Display;      // DISPLAY
    std::string waylandDisplay;  // WAYLAND_DISPLAY
};

// Runs the program; argv as main received it, serial as the window's port is to be found.
int runProgram(int argc, char** argv, const DisplayEnvironment& display, SerialOptions serial);

}  // namespace qv
