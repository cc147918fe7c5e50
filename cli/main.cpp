// quorvalinda-flash: writes the built-in firmware image to a device through its boot loader,
// from the command line.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "i18n/i18n.h"
#include "resources/program_version.h"

namespace {

using qv::flash::Console;
using qv::flash::ExitCode;
using qv::i18n::fill;
using qv::i18n::tr;

// What an interrupted run may still write before it ends without it.
constexpr auto kInterruptedGrace = std::chrono::milliseconds(100);

int code(ExitCode c) {
    return static_cast<int>(c);
}

// The exit codes of a run over many ports, worst first: "1, 2, 5, 7, 130, 129, 3, 4, 8, 6".
std::string worstFirst() {
    std::vector<qv::flash::ExitCodeInfo> codes(qv::flash::exitCodes().begin(),
                                               qv::flash::exitCodes().end());
    std::sort(codes.begin(), codes.end(),
              [](const auto& a, const auto& b) { return a.rank < b.rank; });
    std::string text;
    for (const auto& info : codes) {
        if (info.code == ExitCode::Success) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(code(info.code));
    }
    return text;
}

std::string exitCodeHelp() {
    std::string text = tr("Exit codes:");
    text += '\n';
    for (const auto& info : qv::flash::exitCodes()) {
        char number[16];
        std::snprintf(number, sizeof number, "  %3d  ", code(info.code));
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
    text += fill(
        tr("Many ports (more than one --port, --all, --wait): every port gets a session of its\n"
           "own and they run at once; one port's failure never stops the others. The exit code is\n"
           "0 only if every named port's device (under --all and --wait: every device found) was\n"
           "written; otherwise it is the worst code of a port, worst first: {}.\n"
           "A port without a supported device is a failure when named, and skipped when\n"
           "found by --all or --wait; a run that writes no device at all does not end with 0.\n"
           "--wait writes each device once: a port is written again only after its device has\n"
           "left (been unplugged).\n"
           "Ctrl+C ends the run at once: the ports are closed, a device being written is left\n"
           "incomplete. When the terminal goes away, the devices being written are finished and\n"
           "no new one is begun. Output that nobody reads never holds up a device."),
        {worstFirst()});
    if (!system.extraPortsNote.empty()) text += tr(system.extraPortsNote.data());
    return text;
}

// The bounds of the numbers on the command line, as they are written in --help and errors.
constexpr double kReplyTimeoutMin = 0.05;
constexpr double kReplyTimeoutMax = 600;
constexpr int kCountMax = 1000000;

// A number of seconds for the reply: a finite number ("nan" passes every range check) within
// its bounds.
std::string replyTimeout(std::string& text) {
    double value = 0;
    if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) ||
        value < kReplyTimeoutMin || value > kReplyTimeoutMax) {
        return fill(tr("not a number of seconds from {} to {}: {}"),
                    {"0.05", std::to_string(static_cast<int>(kReplyTimeoutMax)), text});
    }
    return {};
}

std::string deviceCount(std::string& text) {
    long long value = 0;
    if (!CLI::detail::lexical_cast(text, value) || value < 1 || value > kCountMax)
        return fill(tr("not a whole number from 1 to {}: {}"), {std::to_string(kCountMax), text});
    return {};
}

// The parser's errors in the user's language. The parser's own words are English: only the
// option names and values are taken from them.
std::string parseErrorText(const CLI::Error& e) {
    const std::string what = e.what();
    const auto after = [&what](std::string_view mark) {
        const auto at = what.find(mark);
        return at == std::string::npos ? what : what.substr(at + mark.size());
    };
    const auto before = [&what](std::string_view mark) { return what.substr(0, what.find(mark)); };
    std::string text;
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        text = fill(tr("unexpected arguments: {}"), {after(": ")});
    } else if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
        text = fill(tr("not a valid value: {}"), {after(": ")});
    } else if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
        text = fill(tr("{} cannot be given with {}"), {before(" excludes "), after(" excludes ")});
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        text = fill(tr("{}: the value is missing"), {before(":")});
    } else if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
        text = what;  // the option's name and the validator's own (translated) text
    } else {
        text = fill(tr("bad command line: {}"), {what});
    }
    return text + "\n" + tr("Run with --help for more information.") + "\n";
}

// A port name never looks like an option: "--port --json" is a --port without its name.
std::string portName(std::string& text) {
    if (text.starts_with("-")) return fill(tr("a port name, not an option, is needed: {}"), {text});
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
    bool anyModel = false;
    bool json = false;
    bool trace = false;
    double replyTimeout =
        std::chrono::duration<double>(qv::flash::FlashOptions{}.identifyTimeout).count();
};

// One named port: its own kind of output for a person, --trace allowed.
bool single(const CommandLine& line) {
    return line.ports.size() == 1 && !line.all && !line.wait && line.count == 0;
}

// Reads the command line; returns the exit code when the program ends here (help, version, a
// bad command line).
std::optional<int> parse(int argc, char** argv, CommandLine& line, Console& console) {
    CLI::App app{
        fill(tr("Writes the firmware built into this program to a Quorvalinda device through its "
                "boot loader, over a serial line at {} bit/s, 8N1."),
             {std::to_string(qv::kLineRate)})};
    app.name("quorvalinda-flash");
    qv::i18n::translateHelp(app);
    auto* listOption = app.add_flag(
        "-l,--list", line.list, tr("List the serial ports that are present and free, and exit"));
    auto* portOption = app.add_option("-p,--port", line.ports,
                                      fill(tr("The device's serial port, {}: identify the device, "
                                              "then write the firmware. Give it again for more "
                                              "ports, written at once"),
                                           {tr(qv::flash::systemTexts().portExamples.data())}))
                           ->expected(1)
                           ->allow_extra_args(false)
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                           ->check(CLI::Validator(portName, "", "port"))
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
            ->check(CLI::Validator(deviceCount, "", "count"));
    listOption->excludes(portOption)
        ->excludes(allOption)
        ->excludes(waitOption)
        ->excludes(countOption);
    allOption->excludes(portOption);
    app.add_flag("--identify-only", line.identifyOnly, tr("Stop after identifying the device"));
    app.add_flag("--any-model", line.anyModel,
                 fill(tr("Write a device of any model: without it a device that names "
                         "another model than {}, which the firmware is for, is refused "
                         "(exit code {}) before any image byte is sent"),
                      {qv::kImageModel, std::to_string(code(ExitCode::OtherModel))}));
    app.add_option("--reply-timeout", line.replyTimeout,
                   tr("How long to wait for the device's reply to \"VERS\", in seconds"))
        ->capture_default_str()
        ->check(CLI::Validator(replyTimeout, "", "seconds"));
    app.add_flag("--json", line.json, tr("Print one JSON object per line instead of text"));
    app.add_flag("--trace", line.trace,
                 tr("Print every byte on the line, both ways, with time deltas, to stderr (one "
                    "port only); with --list, the lock files that were not counted"));
    app.set_version_flag("--version",
                         std::string("quorvalinda-flash ") + qv::kProgramVersion + "\n" +
                             std::string(qv::embeddedImageDescription()),
                         tr("Display program version information and exit"));
    app.footer(exitCodeHelp());
    app.failure_message([](const CLI::App*, const CLI::Error& e) { return parseErrorText(e); });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        const int result = app.exit(e, out, err);
        console.write(Console::Stream::Out, out.str());
        console.write(Console::Stream::Err, err.str());
        return result == 0 ? code(ExitCode::Success) : code(ExitCode::Usage);
    }
    for (auto& port : line.ports)
        port = qv::flash::portFromArgument(port);
    // One device named twice (a link, /dev/serial/by-id) is one port with one session.
    line.ports = qv::distinctPorts(line.ports);
    if (!line.list && line.ports.empty() && !line.all && !line.wait && line.count == 0) {
        if (console.ownWindow()) {
            // Started by a double-click: the window closes when the program ends.
            console.write(Console::Stream::Err,
                          tr("quorvalinda-flash writes a device's firmware from a command "
                             "prompt: open one and run quorvalinda-flash --help. To write a "
                             "device from a window, start quorvalinda-bootloader.exe instead. "
                             "Press a key to close this window.\n"));
            console.waitForKey();
        } else {
            console.write(Console::Stream::Err,
                          tr("Give --port PORT, --all or --wait (or --list to see the ports).\n"
                             "Run with --help for more information.\n"));
        }
        return code(ExitCode::Usage);
    }
    if (line.trace && !line.list && !single(line)) {
        console.write(Console::Stream::Err,
                      tr("--trace: only with one port (one --port, without --all and --wait).\n"
                         "Run with --help for more information.\n"));
        return code(ExitCode::Usage);
    }
    return std::nullopt;
}

int listPorts(qv::SerialOptions serial, bool json, bool trace, Console& console) {
    if (trace) {
        serial.lockFileIgnored = [&console](const qv::IgnoredLockFile& file) {
            console.write(Console::Stream::Err, qv::flash::ignoredLockFileLine(file));
        };
    }
    const auto ports = qv::describeSerialPorts(serial);
    for (const auto& port : ports) {
        console.write(Console::Stream::Out,
                      json ? qv::flash::jsonPortLine(port) : qv::flash::portListing(port));
    }
    if (!json && ports.empty())
        console.write(Console::Stream::Err, tr("No serial port is present and free.\n"));
    return code(ExitCode::Success);
}

std::vector<std::unique_ptr<qv::flash::Sink>> sinks(const CommandLine& line, Console& console) {
    std::vector<std::unique_ptr<qv::flash::Sink>> sinks;
    if (line.json) {
        sinks.push_back(qv::flash::jsonSink(console, !single(line)));
    } else if (single(line)) {
        sinks.push_back(qv::flash::portSink(console));
    } else {
        sinks.push_back(qv::flash::boardSink(console, console.terminal() && console.escapes()));
    }
    if (line.trace) sinks.push_back(qv::flash::traceSink(console));
    return sinks;
}

int run(int argc, char** argv, qv::SerialOptions serial, Console& console) {
    CommandLine line;
    if (const auto code = parse(argc, argv, line, console)) return *code;
    if (line.json) qv::i18n::useSourceLanguage();
    if (line.list) return listPorts(std::move(serial), line.json, line.trace, console);
    // Made before any thread starts (the output's, a session's), so that no thread takes
    // Ctrl+C or a hang-up as a signal.
    const qv::Interruption interruption(qv::Interruption::Source::TerminationRequests);
    const qv::Interruption hangUp(qv::Interruption::Source::HangUp);
    for (const auto* watched : {&interruption, &hangUp}) {
        if (!watched->failure().empty()) {
            console.write(Console::Stream::Err,
                          fill(tr("error: cannot watch for Ctrl+C: {}\n"), {watched->failure()}));
            return code(ExitCode::Internal);
        }
    }

    qv::flash::BatchOptions options;
    options.flash.identifyOnly = line.identifyOnly;
    options.flash.anyModel = line.anyModel;
    options.flash.identifyTimeout =
        std::chrono::milliseconds(std::lround(line.replyTimeout * 1000));
    options.flash.interruption = &interruption;
    options.flash.wire = line.trace;
    options.flash.serial = std::move(serial);
    options.hangUp = &hangUp;
    options.ports = line.ports;
    options.wait = line.wait || line.count > 0;
    options.count = line.count;

    qv::flash::Output output(sinks(line, console));
    if (options.wait) output.post({}, qv::flash::event::Waiting{options.count});
    qv::flash::Batch batch(
        [&output](const std::string& port, qv::flash::Event e) { output.post(port, std::move(e)); },
        std::move(options));
    const auto summary = batch.run();
    // As programs in a pipe do, the run ends once its output is written; an interruption ends
    // it at once, and what is still unwritten then is dropped.
    // The summary's code already counts an interruption: a session it cut short failed, and
    // Ctrl+C that ends --wait after its devices were done is no failure.
    const auto drained = output.drain(&interruption, kInterruptedGrace);
    if (drained != qv::flash::Output::Drain::Stuck) return code(summary.code);
    // The writer waits in a write that the console may never take: end around it. Every port is
    // closed by now.
    console.putBack();
    std::_Exit(code(ExitCode::Interrupted));
}

}  // namespace

int main(int argc, char** argv) {
    const char* languages = std::getenv("LANGUAGE");
    qv::i18n::setUp(qv::i18n::localeDirBesideProgram(), languages ? languages : "");
    qv::SerialOptions serial;
    serial.extraPorts = qv::extraPortsFrom(std::getenv(qv::kExtraPortsVariable));
    // The flasher lists without opening: --all and --wait look again and again.
    serial.openToTest = false;
    Console console;
    try {
        return run(argc, argv, std::move(serial), console);
    } catch (const std::exception& e) {
        console.write(Console::Stream::Err, fill(tr("error: {}\n"), {e.what()}));
        return code(ExitCode::Internal);
    }
}
