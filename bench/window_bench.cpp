// quorvalinda-window-bench: one whole upload through the window (its routes and the Qt view, on
// whatever platform Qt is given; bench/run gives it "offscreen") against a device on the given
// port: wall and CPU time from the click on "Записать" to the success screen, and the process's
// resident memory before the click and at its peak during the upload.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/main_window.h"
#include "bench/cpu_time.h"

namespace {

using Clock = std::chrono::steady_clock;

using qv::bench::CpuTime;
using qv::bench::cpuTime;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long statusKb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = field + ":";
    while (std::getline(status, line))
        if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
    return -1;
}

// Notes the moment a watched control is shown and ends the loop.
class ShownWatch final : public QObject {
  public:
    explicit ShownWatch(QEventLoop& loop) : loop_(loop) {}
    Clock::time_point at{};

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && at == Clock::time_point{}) {
            at = Clock::now();
            loop_.quit();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QEventLoop& loop_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    CLI::App app{"Measures one whole upload through the window against the device on a port."};
    app.name("quorvalinda-window-bench");
    std::string port;
    std::string label = "window";
    app.add_option("-p,--port", port, "The device's port (a simulated device's pty)")->required();
    app.add_option("--label", label, "A name for this run in the output");
    CLI11_PARSE(app, argc, argv);

    qv::MainWindow window;
    window.start();
    window.routes().portChosen(qv::DataValue(port));
    {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (window.control(qv::Control::writeButton)->isEnabled()) loop.quit();
        });
        poll.start(10);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!window.control(qv::Control::writeButton)->isEnabled()) {
        std::fprintf(stderr, "%s: no device found on %s\n", label.c_str(), port.c_str());
        return 1;
    }

    QEventLoop loop;
    ShownWatch success(loop);
    ShownWatch error(loop);
    window.control(qv::Control::successLabel)->installEventFilter(&success);
    window.control(qv::Control::errorLabel)->installEventFilter(&error);
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);

    const long idleKb = statusKb("VmRSS");
    // Resets the peak resident size to the present one (Linux 4.0 and later).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const CpuTime cpuAtStart = cpuTime();
    const auto start = Clock::now();
    window.routes().writeClicked();
    loop.exec();
    const CpuTime used = cpuTime() - cpuAtStart;
    const double cpu = used.total();
    const long peakKb = statusKb("VmHWM");

    if (success.at == Clock::time_point{}) {
        std::fprintf(stderr, "%s: the upload did not succeed\n", label.c_str());
        return 1;
    }
    const double wall = std::chrono::duration<double>(success.at - start).count();
    std::printf(
        "%s: upload (click to success screen) %.3f s wall, %.3f s CPU (%.0f%% of wall; user "
        "%.3f s, system %.3f s)\n",
        label.c_str(), wall, cpu, wall > 0 ? 100.0 * cpu / wall : 0.0, used.user, used.system);
    std::printf(
        "%s: resident memory before the click %.1f MB, peak during the upload %.1f MB "
        "(+%.1f MB)\n",
        label.c_str(), static_cast<double>(idleKb) / 1024.0, static_cast<double>(peakKb) / 1024.0,
        static_cast<double>(peakKb - idleKb) / 1024.0);
    std::printf("%s: result wall %.6f cpu %.6f\n", label.c_str(), wall, cpu);
    // Let "PUSK" leave before closing discards it, as the flasher does.
    {
        QEventLoop drain;
        QTimer::singleShot(200, &drain, &QEventLoop::quit);
        drain.exec();
    }
    window.routes().okClicked();
    return 0;
}
