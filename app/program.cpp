#include "app/program.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include "app/main_window.h"
#include "core/unique_fd.h"
#include "resources/resources.h"
#include "session/wakeup.h"

namespace qv {
namespace {

constexpr int kNoDisplay = 1;
// Ended by a request to end the program (SIGINT, SIGTERM, SIGQUIT), as a shell counts Ctrl+C.
constexpr int kInterrupted = 130;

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

// Puts the line back when the toolkit ends the process itself. When the X server goes away,
// Qt's xcb plugin calls exit(1) on the window's thread from inside the event loop: nothing on the
// stack is destroyed, aboutToQuit and the post routines are not run, only what exit() runs is.
// Made on the heap and handed to on_exit, which runs it at the process's exit, whichever way
// exit() is reached, and so frees it; it closes the port only while a window's routes are lent to
// it.
class LineAtExit {
  public:
    // Null when the system takes no more exit functions.
    static LineAtExit* install() {
        auto* keeper = new LineAtExit;
        if (::on_exit(&LineAtExit::atExit, keeper) == 0) return keeper;
        delete keeper;
        return nullptr;
    }

    // Lends the routes for as long as it lives, on the window's thread.
    class Lent {
      public:
        Lent(LineAtExit* keeper, MainRoutes& routes) : keeper_(keeper) {
            if (keeper_ != nullptr) keeper_->routes_.store(&routes);
        }
        ~Lent() {
            if (keeper_ != nullptr) keeper_->routes_.store(nullptr);
        }
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;

      private:
        LineAtExit* keeper_;
    };

  private:
    LineAtExit() = default;

    static void atExit(int, void* self) {
        auto* keeper = static_cast<LineAtExit*>(self);
        if (MainRoutes* routes = keeper->routes_.exchange(nullptr)) {
            routes->stopSending();
            routes->endRequested();
        }
        delete keeper;
    }

    std::atomic<MainRoutes*> routes_{nullptr};
};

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

    // SIGINT, SIGTERM and SIGQUIT become a readable descriptor that a thread of its own watches,
    // instead of a handler: made before the toolkit starts any thread, so that every thread
    // inherits them blocked. Those the program was started with ignored stay ignored.
    // The message box of "/ih" keeps the system's defaults.
    std::optional<Interruption> termination;
    UniqueFd endRequest;  // the watch's word to the window's thread (below)
    if (request == ProgramRequest::Window) {
        termination.emplace(Interruption::Source::TerminationRequests);
        endRequest = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!endRequest) {
            termination.reset();
            std::fprintf(stderr, "quorvalinda-bootloader: signals are not watched (no eventfd)\n");
        } else if (!termination->failure().empty()) {
            // Then the system's defaults, rather than signals blocked for nobody.
            std::fprintf(stderr, "quorvalinda-bootloader: signals are not watched (%s)\n",
                         termination->failure().c_str());
            termination.reset();
        }
        // The window needs no terminal: when the one it was started from goes, it carries on,
        // and an upload ends on its own screen.
        ::signal(SIGHUP, SIG_IGN);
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
    LineAtExit* const lineAtExit = LineAtExit::install();
    bool interrupted = false;
    {
        // Event delivery is off while everything is made and wired.
        MainWindow window(nullptr, std::move(serial));
        const LineAtExit::Lent lent(lineAtExit, window.routes());
        // A request to end: nothing more is sent at once (the window's thread may be busy), then
        // the window's thread closes the port and leaves the loop, modal boxes included. The
        // request reaches that thread through a descriptor its event loop watches, so that the
        // two threads share nothing but the kernel's counter.
        std::optional<QSocketNotifier> endNotifier;
        std::optional<InterruptionWatch> watch;
        if (termination) {
            endNotifier.emplace(endRequest.get(), QSocketNotifier::Read);
            QObject::connect(&*endNotifier, &QSocketNotifier::activated, &window,
                             [&window, &interrupted, &endNotifier] {
                                 endNotifier->setEnabled(false);
                                 interrupted = true;
                                 window.routes().endRequested();
                                 QCoreApplication::exit(kInterrupted);
                             });
            watch.emplace(*termination, [&window, fd = endRequest.get()] {
                window.routes().stopSending();
                const std::uint64_t one = 1;
                (void)!::write(fd, &one, sizeof one);
            });
        }
        window.start();  // delivery on, the ports listed, the window shown
        QApplication::exec();
        // Closing fired the close event (the port closed) and switched delivery off for good;
        // leaving this scope destroys everything in the reverse order of creation.
    }
    return interrupted ? kInterrupted : 0;
}

}  // namespace qv
