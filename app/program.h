// Program entry of the window: "/ih" shows only the message box; otherwise the main window runs
// until it is closed. The exit code is 0 in every case.
#pragma once

#include <memory>

#include "serial/serial.h"

class QMessageBox;

namespace qv {

// True when the first argument is exactly "/ih" (letter case counts).
bool isInfoRequest(int argc, const char* const* argv);

// The message box of "/ih": "Сделано в HiAsm." titled "HiAsm Info", one OK button, no owner.
std::unique_ptr<QMessageBox> makeInfoBox();

// Runs the program; argv as main received it, serial as the window's port is to be found.
int runProgram(int argc, char** argv, SerialOptions serial);

}  // namespace qv
