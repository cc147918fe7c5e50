// quorvalinda-flash: writes the built-in firmware image to a device through its boot loader,
// from the command line.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/report.h"
#include "i18n/i18n.h"

namespace {

using qv::flash::ExitCode;
using qv::i18n::tr;

// The exit codes of a run over many ports, worst first: "1, 2, 5, 130, 3, 4, 6".
std::string worstFirst() {
    std::string text;
    for (const auto code : qv::flash::exitCodeOrder()) {
        if (code == ExitCode::Success) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(static_cast<int>(code));
    }
    return text;
}

std::string exitCodeHelp() {
    std::string text = tr("Exit codes:");
    text += '\n';
    for (const auto& info : qv::flash::exitCodes()) {
        char number[16];
        std::snprintf(number, sizeof number, "  %3d  ", static_cast<int>(info.code));
        text += number;
        text += tr(info.meaning.data());
        text += '\n';
    }
    text += '\n';
    text += tr("Examples:");
    const auto& system = qv::flash::systemTexts();
    const std::string port(system.examplePort);
    text += "\n  quorvalinda-flash --list\n";
    text += "  quorvalinda-flash --port " + port + "\n";
    text += "  quorvalinda-flash --port " + port + " --identify-only\n";
    text += "  quorvalinda-flash --port " + port + " --json > events.jsonl\n";
    text +=
        "  quorvalinda-flash --port " + port + " --port " + std::string(system.secondPort) + "\n";
    text += "  quorvalinda-flash --all\n";
    text += "  quorvalinda-flash --wait --count 20\n\n";
    text += qv::i18n::fill(
        tr("Many ports (more than one --port, --all, --wait): every port gets a session of its\n"
           "own and they run at once; one port's failure never stops the others. The exit code is\n"
           "0 only if every named port's device (under --all and --wait: every device found) was\n"
           "written; otherwise it is the worst code of a port, worst first: {}.\n"
           "A port without a supported device is a failure when named, and skipped when\n"
           "found by --all or --wait; a run that writes no device at all does not end with 0.\n"
           "--wait writes each device once: a port is written again only after its device has\n"
           "left (been unplugged)."),
        {worstFirst()});
    if (!system.extraPortsNote.empty()) text += tr(system.extraPortsNote.data());
    return text;
}

// A number of seconds must be a finite number: "nan" passes every range check.
std::string finiteNumber(std::string& text) {
    double value = 0;
    if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
        return qv::i18n::fill(tr("not a finite number: {}"), {text});
    return {};
}

// What the command line asks for.
struct CommandLine {
    bool list = false;
    std::vector<std::string> ports;
    bool all = false;
    bool wait = false;
    int count = 0;
    bool identifyOnly = false;
    bool json = false;
    bool trace = false;
    double replyTimeout =
        std::chrono::duration<double>(qv::flash::FlashOptions{}.identifyTimeout).count();
};

// One named port, as before there were many: the run and its output stay as they were.
bool single(const CommandLine& line) {
    return line.ports.size() == 1 && !line.all && !line.wait && line.count == 0;
}

// Reads the command line; returns the exit code when the program ends here (help, version, a
// bad command line).
std::optional<int> parse(int argc, char** argv, CommandLine& line) {
    CLI::App app{
        tr("Writes the firmware built into this program to a Quorvalinda device through its boot "
           "loader, over a serial line at 38462 bit/s, 8N1.")};
    app.name("quorvalinda-flash");
    qv::i18n::translateHelp(app);
    auto* listOption = app.add_flag(
        "-l,--list", line.list, tr("List the serial ports that are present and free, and exit"));
    auto* portOption =
        app.add_option("-p,--port", line.ports,
                       qv::i18n::fill(tr("The device's serial port, {}: identify the device, "
                                         "then write the firmware. Give it again for more "
                                         "ports, written at once"),
                                      {tr(qv::flash::systemTexts().portExamples.data())}))
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name("PORT");
    auto* allOption = app.add_flag("--all", line.all,
                                   tr("Write every port that is present and free (as --list shows "
                                      "them) at once; ports without a device are skipped"));
    auto* waitOption = app.add_flag(
        "--wait", line.wait,
        tr("Keep running: write each device that appears on a port (every port, or those named "
           "with --port) once, until Ctrl+C"));
    auto* countOption =
        app.add_option("--count", line.count,
                       tr("With --wait (implied): end once N devices are done (written or failed)"))
            ->type_name("N")
            ->check(CLI::PositiveNumber);
    listOption->excludes(portOption)
        ->excludes(allOption)
        ->excludes(waitOption)
        ->excludes(countOption);
    allOption->excludes(portOption);
    app.add_flag("--identify-only", line.identifyOnly, tr("Stop after identifying the device"));
    app.add_option("--reply-timeout", line.replyTimeout,
                   tr("How long to wait for the device's reply to \"VERS\", in seconds"))
        ->capture_default_str()
        ->check(CLI::Validator(finiteNumber, "", "finite"))
        ->check(CLI::Range(0.05, 600.0));
    app.add_flag("--json", line.json, tr("Print one JSON object per line instead of text"));
    app.add_flag("--trace", line.trace,
                 tr("Print every byte on the line, both ways, with time deltas, to stderr (one "
                    "port only)"));
    app.set_version_flag("--version",
                         "quorvalinda-flash 1.0\n" + std::string(qv::embeddedImageDescription()),
                         tr("Display program version information and exit"));
    app.footer(exitCodeHelp());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? static_cast<int>(ExitCode::Success)
                                : static_cast<int>(ExitCode::Usage);
    }
    for (auto& port : line.ports)
        port = qv::flash::portFromArgument(port);
    // One device named twice (a link, /dev/serial/by-id) is one port with one session.
    line.ports = qv::distinctPorts(line.ports);
    if (!line.list && line.ports.empty() && !line.all && !line.wait && line.count == 0) {
        std::fputs(tr("Give --port PORT, --all or --wait (or --list to see the ports).\n"
                      "Run with --help for more information.\n"),
                   stderr);
        return static_cast<int>(ExitCode::Usage);
    }
    if (line.trace && !single(line)) {
        std::fputs(tr("--trace: only with one port (one --port, without --all and --wait).\n"
                      "Run with --help for more information.\n"),
                   stderr);
        return static_cast<int>(ExitCode::Usage);
    }
    return std::nullopt;
}

int listPorts(const qv::SerialOptions& serial, bool json) {
    const auto ports = qv::describeSerialPorts(serial);
    if (json) {
        qv::flash::JsonReporter(stdout).ports(ports);
    } else {
        for (const auto& port : ports)
            std::fputs(qv::flash::portListing(port).c_str(), stdout);
        if (ports.empty()) std::fputs(tr("No serial port is present and free.\n"), stderr);
    }
    return static_cast<int>(ExitCode::Success);
}

// A build that carries the placeholder image writes only to the simulated device: any other
// port is refused before it is opened. Identifying a device writes nothing.
bool refused(const CommandLine& line) {
    return !line.identifyOnly && !qv::UploadGuard{}.allows(line.ports.front());
}

int refuse(const CommandLine& line) {
    qv::flash::FlashResult result;
    result.code = ExitCode::PlaceholderImage;
    result.port = line.ports.front();
    if (line.json) {
        qv::flash::JsonReporter(stdout, result.port).result(result);
    } else {
        qv::flash::HumanReporter(stdout, stderr, false).result(result);
    }
    return static_cast<int>(ExitCode::PlaceholderImage);
}

// What every session of the run is told: identify only or also write, how long to wait for the
// reply to "VERS", where Ctrl+C is seen, the port's settings.
qv::flash::FlashOptions flashOptions(const CommandLine& line, qv::SerialOptions serial,
                                     const qv::Interruption& interruption) {
    qv::flash::FlashOptions options;
    options.identifyOnly = line.identifyOnly;
    options.identifyTimeout = std::chrono::milliseconds(std::lround(line.replyTimeout * 1000));
    options.interruption = &interruption;
    options.serial = std::move(serial);
    return options;
}

int flash(const CommandLine& line, const qv::flash::FlashOptions& options,
          const qv::flash::Console& console) {
    qv::flash::ObserverList observers;
    std::optional<qv::flash::JsonReporter> jsonReporter;
    std::optional<qv::flash::HumanReporter> humanReporter;
    std::optional<qv::flash::TraceWriter> traceWriter;
    if (line.json) {
        observers.add(jsonReporter.emplace(stdout, line.ports.front()));
    } else {
        observers.add(humanReporter.emplace(stdout, stderr, console.terminal(), console.columns()));
    }
    if (line.trace) observers.add(traceWriter.emplace(stderr));

    qv::flash::FlashResult result;
    {
        qv::flash::Flasher flasher(observers, options);
        result = flasher.run(line.ports.front());
    }
    if (traceWriter) traceWriter->flush();
    if (jsonReporter) jsonReporter->result(result);
    if (humanReporter) humanReporter->result(result);
    return static_cast<int>(result.code);
}

// Many ports at once: a session each, the live board, the summary.
int flashMany(const CommandLine& line, qv::flash::FlashOptions flash,
              const qv::flash::Console& console) {
    qv::flash::LineOptions options;
    options.flash = std::move(flash);
    options.ports = line.ports;
    options.wait = line.wait || line.count > 0;
    options.count = line.count;

    using Board = qv::flash::LineBoard;
    const Board::Mode mode = line.json            ? Board::Mode::Json
                             : console.terminal() ? Board::Mode::Terminal
                                                  : Board::Mode::Plain;
    Board board(stdout, mode, console.columns());
    if (options.wait) board.showWaiting(options.count);
    qv::flash::Line run(board, std::move(options));
    return static_cast<int>(run.run().code);
}

int run(int argc, char** argv, qv::SerialOptions serial) {
    const qv::flash::Console console;
    CommandLine line;
    if (const auto code = parse(argc, argv, line)) return *code;
    if (line.json) qv::i18n::useSourceLanguage();
    if (line.list) return listPorts(serial, line.json);
    if (single(line) && refused(line)) return refuse(line);
    // Made before any thread starts (a session's, the board's), so that no thread takes Ctrl+C
    // as a signal.
    const qv::Interruption interruption(qv::Interruption::Source::TerminationRequests);
    if (!interruption.failure().empty()) {
        std::fprintf(stderr, tr("error: cannot watch for Ctrl+C: %s\n"),
                     interruption.failure().c_str());
        return static_cast<int>(ExitCode::Internal);
    }
    auto options = flashOptions(line, std::move(serial), interruption);
    if (!single(line)) return flashMany(line, std::move(options), console);
    return flash(line, options, console);
}

}  // namespace

int main(int argc, char** argv) {
    qv::i18n::setUp(qv::i18n::localeDirBesideProgram());
    qv::SerialOptions serial;
    serial.extraPorts = qv::extraPortsFrom(std::getenv(qv::kExtraPortsVariable));
    // The flasher lists without opening: --all and --wait look again and again.
    serial.openToTest = false;
    try {
        return run(argc, argv, std::move(serial));
    } catch (const std::exception& e) {
        std::fprintf(stderr, tr("error: %s\n"), e.what());
        return static_cast<int>(ExitCode::Internal);
    }
}
