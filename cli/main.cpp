// quorvalinda-flash: writes the built-in firmware image to a device through its boot loader,
// from the command line.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "cli/report.h"

namespace {

using qv::flash::ExitCode;

// SIGINT and SIGTERM, taken as a readable descriptor instead of a handler. The signals are
// blocked before any thread starts, so every thread inherits the mask and none is interrupted.
class SignalDescriptor {
  public:
    SignalDescriptor() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        if (pthread_sigmask(SIG_BLOCK, &set_, &previous_) != 0) return;
        blocked_ = true;
        fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~SignalDescriptor() {
        if (fd_ >= 0) {
            // Take the signals that ended the run, so that unblocking them does not kill us.
            signalfd_siginfo info{};
            while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            ::close(fd_);
        }
        if (blocked_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SignalDescriptor(const SignalDescriptor&) = delete;
    SignalDescriptor& operator=(const SignalDescriptor&) = delete;

    int fd() const { return fd_; }

  private:
    sigset_t set_{};
    sigset_t previous_{};
    bool blocked_ = false;
    int fd_ = -1;
};

std::string exitCodeHelp() {
    std::string text = "Exit codes:\n";
    for (const auto& info : qv::flash::exitCodes()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %3d  %s\n", static_cast<int>(info.code),
                      std::string(info.meaning).c_str());
        text += line;
    }
    text +=
        "\nExamples:\n"
        "  quorvalinda-flash --list\n"
        "  quorvalinda-flash --port /dev/ttyUSB0\n"
        "  quorvalinda-flash --port /dev/ttyUSB0 --identify-only\n"
        "  quorvalinda-flash --port /dev/ttyUSB0 --json > events.jsonl\n"
        "\nExtra ports to list (pseudo-terminals, for example) can be named in\n"
        "QUORVALINDA_EXTRA_PORTS, separated by ':'.";
    return text;
}

// A number of seconds must be a finite number: "nan" passes every range check.
std::string finiteNumber(std::string& text) {
    double value = 0;
    if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
        return "not a finite number: " + text;
    return {};
}

int terminalColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

int run(int argc, char** argv) {
    CLI::App app{
        "Writes the firmware built into this program to a Quorvalinda device through its boot "
        "loader, over a serial line at 38462 bit/s, 8N1."};
    app.name("quorvalinda-flash");
    bool list = false;
    std::string port;
    bool identifyOnly = false;
    bool json = false;
    bool trace = false;
    double replyTimeout = 3.0;
    auto* listOption = app.add_flag("-l,--list", list,
                                    "List the serial ports that are present and free, and exit");
    auto* portOption = app.add_option("-p,--port", port,
                                      "The device's serial port, such as /dev/ttyUSB0: identify "
                                      "the device, then write the firmware");
    listOption->excludes(portOption);
    app.add_flag("--identify-only", identifyOnly, "Stop after identifying the device")
        ->needs(portOption);
    app.add_option("--reply-timeout", replyTimeout,
                   "How long to wait for the device's reply to \"VERS\", in seconds")
        ->capture_default_str()
        ->check(CLI::Validator(finiteNumber, "", "finite"))
        ->check(CLI::Range(0.05, 600.0));
    app.add_flag("--json", json, "Print one JSON object per line instead of text");
    app.add_flag("--trace", trace,
                 "Print every byte on the line, both ways, with time deltas, to stderr");
    app.set_version_flag("--version",
                         "quorvalinda-flash 1.0\n" + std::string(qv::embeddedImageDescription()));
    app.footer(exitCodeHelp());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? static_cast<int>(ExitCode::Success)
                                : static_cast<int>(ExitCode::Usage);
    }
    if (!list && port.empty()) {
        std::fprintf(stderr,
                     "Give --port PORT (or --list to see the ports).\n"
                     "Run with --help for more information.\n");
        return static_cast<int>(ExitCode::Usage);
    }

    if (list) {
        const auto names = qv::flash::listPorts();
        if (json) {
            qv::flash::JsonReporter(stdout).ports(names);
        } else {
            for (const auto& name : names)
                std::printf("%s\n", qv::flash::escapeControls(name).c_str());
            if (names.empty()) std::fprintf(stderr, "No serial port is present and free.\n");
        }
        return static_cast<int>(ExitCode::Success);
    }

    // A build that carries the placeholder image writes only to the simulated device: any
    // other port is refused before it is opened. Identifying a device writes nothing.
    if (!identifyOnly && qv::embeddedImageIsPlaceholder() && !qv::isSimulatedPort(port)) {
        qv::flash::FlashResult refused;
        refused.code = ExitCode::PlaceholderImage;
        refused.port = port;
        if (json) {
            qv::flash::JsonReporter(stdout).result(refused);
        } else {
            qv::flash::HumanReporter(stdout, stderr, false).result(refused);
        }
        return static_cast<int>(ExitCode::PlaceholderImage);
    }

    const SignalDescriptor signals;
    if (signals.fd() < 0) {
        std::fprintf(stderr, "error: cannot watch for Ctrl+C: %s\n", std::strerror(errno));
        return static_cast<int>(ExitCode::Internal);
    }
    qv::flash::FlashOptions options;
    options.identifyOnly = identifyOnly;
    options.identifyTimeout = std::chrono::milliseconds(std::lround(replyTimeout * 1000));
    options.interruptFd = signals.fd();

    qv::flash::ObserverList observers;
    std::optional<qv::flash::JsonReporter> jsonReporter;
    std::optional<qv::flash::HumanReporter> humanReporter;
    std::optional<qv::flash::TraceWriter> traceWriter;
    if (json) {
        observers.add(jsonReporter.emplace(stdout));
    } else {
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        observers.add(humanReporter.emplace(stdout, stderr, terminal, terminalColumns()));
    }
    if (trace) observers.add(traceWriter.emplace(stderr));

    qv::flash::FlashResult result;
    {
        qv::flash::Flasher flasher(observers, options);
        result = flasher.run(port);
    }
    if (traceWriter) traceWriter->flush();
    if (jsonReporter) jsonReporter->result(result);
    if (humanReporter) humanReporter->result(result);
    return static_cast<int>(result.code);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return static_cast<int>(ExitCode::Internal);
    }
}
