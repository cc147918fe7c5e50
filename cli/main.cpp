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

#include "cli/cli.h"
#include "cli/report.h"

namespace {

using qv::flash::ExitCode;

std::string exitCodeHelp() {
    const auto& system = qv::flash::systemTexts();
    const std::string port(system.examplePort);
    std::string text = "Exit codes:\n";
    for (const auto& info : qv::flash::exitCodes()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %3d  %s\n", static_cast<int>(info.code),
                      std::string(info.meaning).c_str());
        text += line;
    }
    text += "\nExamples:\n  quorvalinda-flash --list\n";
    text += "  quorvalinda-flash --port " + port + "\n";
    text += "  quorvalinda-flash --port " + port + " --identify-only\n";
    text += "  quorvalinda-flash --port " + port + " --json > events.jsonl\n";
    text += system.extraPortsNote;
    return text;
}

// A number of seconds must be a finite number: "nan" passes every range check.
std::string finiteNumber(std::string& text) {
    double value = 0;
    if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
        return "not a finite number: " + text;
    return {};
}

// What the command line asks for.
struct CommandLine {
    bool list = false;
    std::string port;
    bool identifyOnly = false;
    bool json = false;
    bool trace = false;
    double replyTimeout =
        std::chrono::duration<double>(qv::flash::FlashOptions{}.identifyTimeout).count();
};

// Reads the command line; returns the exit code when the program ends here (help, version, a
// bad command line).
std::optional<int> parse(int argc, char** argv, CommandLine& line) {
    CLI::App app{
        "Writes the firmware built into this program to a Quorvalinda device through its boot "
        "loader, over a serial line at 38462 bit/s, 8N1."};
    app.name("quorvalinda-flash");
    auto* listOption = app.add_flag("-l,--list", line.list,
                                    "List the serial ports that are present and free, and exit");
    auto* portOption = app.add_option("-p,--port", line.port,
                                      "The device's serial port, " +
                                          std::string(qv::flash::systemTexts().portExamples) +
                                          ": identify the device, then write the firmware");
    listOption->excludes(portOption);
    app.add_flag("--identify-only", line.identifyOnly, "Stop after identifying the device")
        ->needs(portOption);
    app.add_option("--reply-timeout", line.replyTimeout,
                   "How long to wait for the device's reply to \"VERS\", in seconds")
        ->capture_default_str()
        ->check(CLI::Validator(finiteNumber, "", "finite"))
        ->check(CLI::Range(0.05, 600.0));
    app.add_flag("--json", line.json, "Print one JSON object per line instead of text");
    app.add_flag("--trace", line.trace,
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
    line.port = qv::flash::portFromArgument(line.port);
    if (!line.list && line.port.empty()) {
        std::fprintf(stderr,
                     "Give --port PORT (or --list to see the ports).\n"
                     "Run with --help for more information.\n");
        return static_cast<int>(ExitCode::Usage);
    }
    return std::nullopt;
}

int listPorts(const qv::SerialOptions& serial, bool json) {
    const auto names = qv::listSerialPorts(serial);
    if (json) {
        qv::flash::JsonReporter(stdout).ports(names);
    } else {
        for (const auto& name : names)
            std::printf("%s\n", qv::flash::escapeControls(name).c_str());
        if (names.empty()) std::fprintf(stderr, "No serial port is present and free.\n");
    }
    return static_cast<int>(ExitCode::Success);
}

// A build that carries the placeholder image writes only to the simulated device: any other
// port is refused before it is opened. Identifying a device writes nothing.
bool refused(const CommandLine& line) {
    return !line.identifyOnly && !qv::UploadGuard{}.allows(line.port);
}

int refuse(const CommandLine& line) {
    qv::flash::FlashResult result;
    result.code = ExitCode::PlaceholderImage;
    result.port = line.port;
    if (line.json) {
        qv::flash::JsonReporter(stdout).result(result);
    } else {
        qv::flash::HumanReporter(stdout, stderr, false).result(result);
    }
    return static_cast<int>(ExitCode::PlaceholderImage);
}

int flash(const CommandLine& line, qv::SerialOptions serial, const qv::flash::Console& console) {
    // Made before any thread starts, so that no thread takes Ctrl+C as a signal.
    const qv::Interruption interruption(qv::Interruption::Source::TerminationRequests);
    if (!interruption.failure().empty()) {
        std::fprintf(stderr, "error: cannot watch for Ctrl+C: %s\n",
                     interruption.failure().c_str());
        return static_cast<int>(ExitCode::Internal);
    }
    qv::flash::FlashOptions options;
    options.identifyOnly = line.identifyOnly;
    options.identifyTimeout = std::chrono::milliseconds(std::lround(line.replyTimeout * 1000));
    options.interruption = &interruption;
    options.serial = std::move(serial);

    qv::flash::ObserverList observers;
    std::optional<qv::flash::JsonReporter> jsonReporter;
    std::optional<qv::flash::HumanReporter> humanReporter;
    std::optional<qv::flash::TraceWriter> traceWriter;
    if (line.json) {
        observers.add(jsonReporter.emplace(stdout));
    } else {
        observers.add(humanReporter.emplace(stdout, stderr, console.terminal(), console.columns()));
    }
    if (line.trace) observers.add(traceWriter.emplace(stderr));

    qv::flash::FlashResult result;
    {
        qv::flash::Flasher flasher(observers, options);
        result = flasher.run(line.port);
    }
    if (traceWriter) traceWriter->flush();
    if (jsonReporter) jsonReporter->result(result);
    if (humanReporter) humanReporter->result(result);
    return static_cast<int>(result.code);
}

int run(int argc, char** argv, qv::SerialOptions serial) {
    const qv::flash::Console console;
    CommandLine line;
    if (const auto code = parse(argc, argv, line)) return *code;
    if (line.list) return listPorts(serial, line.json);
    if (refused(line)) return refuse(line);
    return flash(line, std::move(serial), console);
}

}  // namespace

int main(int argc, char** argv) {
    qv::SerialOptions serial;
    serial.extraPorts = qv::extraPortsFrom(std::getenv(qv::kExtraPortsVariable));
    try {
        return run(argc, argv, std::move(serial));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return static_cast<int>(ExitCode::Internal);
    }
}
