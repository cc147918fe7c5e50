#include "app/program.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <QApplication>
#include <QMessageBox>

#include "app/main_window.h"
#include "resources/resources.h"

namespace qv {
namespace {

constexpr int kNoDisplay = 1;

void sayNoDisplay(const char* why) {
    std::fprintf(stderr, "quorvalinda-bootloader: no display to show the window on (%s)\n", why);
    std::fflush(stderr);
}

// While the toolkit starts: its notes about looking for a display are not shown, and a failure
// to find one ends the program with one line instead of an abort.
void startupMessage(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type != QtFatalMsg) return;
    sayNoDisplay(
        "the window system could not be reached; check DISPLAY, WAYLAND_DISPLAY and "
        "QT_QPA_PLATFORM");
    std::_Exit(kNoDisplay);
}

}  // namespace

std::unique_ptr<QMessageBox> makeInfoBox() {
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, QStringLiteral("HiAsm Info"),
                                             QStringLiteral("Сделано в HiAsm."), QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    return box;
}

int runProgram(int argc, char** argv, const DisplayEnvironment& display, SerialOptions serial) {
    const ProgramRequest request = programRequest(argc, argv);
    if (request == ProgramRequest::Version) {
        std::fputs(versionText().c_str(), stdout);
        return 0;
    }
    if (display.qpaPlatform.empty() && display.x11Display.empty() &&
        display.waylandDisplay.empty()) {
        sayNoDisplay("DISPLAY and WAYLAND_DISPLAY are not set");
        return kNoDisplay;
    }

    // The toolkit is given the program's name alone, so that none of its own options
    // (-platform, -qwindowtitle, -reverse, ...) acts on the window.
    int toolkitArgc = 1;
    char* toolkitArgv[] = {argv[0], nullptr};
    const QtMessageHandler previous = qInstallMessageHandler(startupMessage);
    QApplication app(toolkitArgc, toolkitArgv);
    qInstallMessageHandler(previous);

    if (request == ProgramRequest::Info) {
        makeInfoBox()->exec();
        return 0;
    }
    {
        // Event delivery is off while everything is made and wired.
        MainWindow window(nullptr, std::move(serial));
        window.start();  // delivery on, the ports listed, the window shown
        QApplication::exec();
        // Closing fired the close event (the port closed) and switched delivery off for good;
        // leaving this scope destroys everything in the reverse order of creation.
    }
    return 0;
}

}  // namespace qv
