// quorvalinda-devsim: the simulated device on a pseudo-terminal. Prints the port's path first,
// serves one upload, prints a one-line summary and exits 0 only after a complete upload.

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "resources/program_version.h"
#include "resources/resources.h"
#include "sim/sim.h"

namespace {

using namespace std::chrono_literals;
using qv::i18n::N_;
using qv::i18n::tr;
using Clock = std::chrono::steady_clock;

// Collects the command line as plain strings and integers, turns them into typed device options,
// and runs one or more simulated devices while the main thread polls for their end, a signal or
// the time limit. The order in main() matters: signals are blocked first, then all devices are
// built, their ports printed and flushed, and only then is the first one started. Once waiting
// ends, each device is stopped before its summary is read. The exit code comes from those
// summaries.
constexpr int kExitComplete = 0;
constexpr int kExitIncomplete = 1;
constexpr int kExitUsage = 2;
// Also returned when the --expect file cannot be read or is empty, so 3 does not always mean that
// a device failed to open.
constexpr int kExitNoDevice = 3;

// A constant is built before any language is set up, so N_ leaves the text as it is and parse()
// passes it through tr() when it sets the footer.
constexpr const char* kFaultHelp =
    N_(R"(Faults (--fault NAME; K is --fault-page, pages count from 1):
  none           a well-behaved device
  no-reply       never answers "VERS" (nor anything else)
  garbage-reply  answers "VERS" with 9 bytes that name no device: FF 00 5A A5 20 13 11 0D 0A
  split-reply    sends the reply to "VERS" in two writes, --pause-ms apart; the first holds
                 its first --split-at bytes ("QUORVA"), the second the rest
  percent-reply  the model word carries "%2" after its second letter ("KV%2D5")
  wrong-crc      answers page K with the CRC's bits inverted; later pages are right again
  extra-byte     answers page K with one byte more: a carriage return (0D)
  split-answer   answers page K in two writes, --pause-ms apart: the high byte, then the rest
  silent-from    answers no page from page K on
  hang-up        hangs up the line once page K is complete, without answering it; with K = 0,
                 --pause-ms after answering "VERS"; the program then ends
  early-final    answers page K with the final answer (CRC + "FZ") and then expects "PUSK"
  late-answer    answers page K only --pause-ms after it is complete
  pusk-reply     answers "PUSK" with "OK" CR LF, which matches no answer
  noise          sends --noise-bytes bytes of noise instead of the answer to page K
  stop-reading   answers page K (with K = 0: "VERS"), then the line takes no byte towards the
                 device for --pause-ms, so the tool's writes find no room; then it takes bytes
                 again and the device goes on counting them
  chatter        keeps talking after its reply: a CR LF every --pause-ms until the first
                 image byte comes

Echo and stray bytes (with any fault): --echo MS echoes "VERS" back, then sends the reply MS
later; --stray-ms MS sends a CR LF MS after the reply.

Many devices (--count N): N devices at once, each on a pseudo-terminal of its own; the first N
lines are their ports, in order, and when all are done one summary line each follows,
prefixed by the port. --fault and its options apply to every device; --fault-on
K:NAME[:PAGE] gives device K (from 1) a fault of its own instead, such as
--fault-on 3:wrong-crc:300 (PAGE: its --fault-page; the other fault options are shared).

Exit codes: 0 the upload was complete ("PUSK" received after all pages, the bytes equal the
image, nothing after "PUSK"); 1 the run ended otherwise (hang-up, signal, --timeout, or a
file that could not be saved); 2 bad command line; 3 no pseudo-terminal, or --expect unreadable.
With --count, 0 only when every device saw a complete upload.)");

// Replaces what `bytes` held; if the file cannot be opened, `bytes` stays untouched. An empty file
// still counts as read, which is why parse() tests for emptiness separately.
bool readFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// What the command line asks for.
struct CommandLine {
    qv::sim::Options options;
    std::string faultText = "none";
    // Takes its default from `options`, which must therefore stay declared above it: members are
    // initialised in the order of their declaration.
    int pauseMs = static_cast<int>(options.pause.count());
    int latencyMs = 0;
    // Empty means no echo at all, while 0 means an echo with the reply following at once; a plain
    // int could not tell the two apart.
    std::optional<int> echoMs;
    int strayMs = 0;
    std::string expectPath;
    std::string answerTimesPath;
    double timeoutSeconds = 0;
    int lingerMs = 200;
    int count = 1;
    // Kept as text. The option's check has already parsed each entry once, so parse() and main()
    // parse them again and dereference the result without a test.
    std::vector<std::string> faultOn;  // K:NAME[:PAGE]
};

// A device's own fault, from --fault-on K:NAME[:PAGE].
struct DeviceFault {
    int device = 0;  // from 1
    qv::sim::Fault fault = qv::sim::Fault::None;
    // Empty when the text had no PAGE; the device then keeps the shared --fault-page.
    std::optional<int> page;
};

// Splits at the first two colons. For "3:wrong-crc:300" they are at 1 and 11, so the name is the 9
// characters from position 2, the device is 3 and the page 300. Without a second colon the name
// runs to the end. An unknown name, device 0 or a malformed number gives nullopt.
std::optional<DeviceFault> parseDeviceFault(const std::string& text) {
    const auto first = text.find(':');
    if (first == std::string::npos) return std::nullopt;
    const auto second = text.find(':', first + 1);
    DeviceFault f;
    const auto number = [](const std::string& digits) -> std::optional<int> {
        // Digits only, so signs and spaces are refused, and at most six of them: the largest value
        // is 999999, which std::stoi can always return without throwing.
        if (digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoi(digits);
    };
    const auto device = number(text.substr(0, first));
    const auto fault = qv::sim::parseFault(text.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    if (!device || *device < 1 || !fault) return std::nullopt;
    f.device = *device;
    f.fault = *fault;
    if (second != std::string::npos) {
        f.page = number(text.substr(second + 1));
        // A second colon promises a page, so "3:hang-up:" is refused rather than read as if no
        // page had been given. A third colon lands in the page text and fails the digit test.
        if (!f.page) return std::nullopt;
    }
    return f;
}

// What the device says in its reply to "VERS" and how big the image is.
void addDeviceOptions(CLI::App& app, CommandLine& line) {
    // The options write straight into the Options struct, and capture_default_str() puts the
    // values found there now into the help, so the defaults are stated in one place only.
    qv::sim::Options& options = line.options;
    app.add_option("--model", options.model, tr("device word in the reply to \"VERS\""))
        ->capture_default_str();
    app.add_option("--version-word", options.version, tr("firmware version word in the reply"))
        ->capture_default_str();
    // At 256 bytes a page, the upper limit of 65536 pages allows an image of 16,777,216 bytes.
    app.add_option("--pages", options.pages, tr("pages of 256 bytes; the last gets CRC + \"FZ\""))
        ->capture_default_str()
        ->check(CLI::Range(1, 65536));
    app.add_flag("--paced", options.paced,
                 qv::i18n::fill(tr("pace both directions like a real {} bit/s 8N1 line (10 bits a "
                                   "byte)"),
                                {std::to_string(qv::sim::kLineBitsPerSecond)}));
}

// How the device misbehaves.
void addFaultOptions(CLI::App& app, CommandLine& line) {
    app.add_option("--fault", line.faultText, tr("misbehave on purpose: see the list below"))
        ->capture_default_str()
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](std::string& text) {
                // CLI11 takes an empty string from a validator as acceptance and any other text as
                // the error to show. This check is what lets parse() dereference parseFault()
                // later.
                return qv::sim::parseFault(text) ? std::string()
                                                 : qv::i18n::fill(tr("unknown fault: {}"), {text});
            },
            ""));
    // Zero has to pass the check because two of the faults give page 0 a meaning of its own: they
    // then act around the reply to "VERS" instead of a page.
    app.add_option(
           "--fault-page", line.options.faultPage,
           tr("the page K the fault concerns (from 1; hang-up and stop-reading also take 0)"))
        ->capture_default_str()
        ->type_name("K")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--pause-ms", line.pauseMs,
                   tr("the pause of split-reply, split-answer, late-answer, "
                      "hang-up at K = 0, stop-reading, chatter"))
        ->type_name("MS")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--split-at", line.options.splitAt,
                   tr("split-reply: how many bytes of the reply its first write holds"))
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(1, 4096));
    // No default is captured here, since an absent option leaves the optional empty and there is
    // no value to show.
    app.add_option("--echo", line.echoMs,
                   tr("echo \"VERS\" back first, and send the reply MS milliseconds after it"))
        ->type_name("MS")
        ->check(CLI::Range(0, 60000));
    app.add_option("--stray-ms", line.strayMs,
                   tr("send a stray CR LF MS milliseconds after the reply to \"VERS\" (0: none)"))
        ->type_name("MS")
        ->capture_default_str()
        ->check(CLI::Range(0, 60000));
    app.add_option("--latency", line.latencyMs,
                   tr("play a USB serial adapter whose latency timer hands the host what it holds "
                      "every MS milliseconds (0: none)"))
        ->type_name("MS")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000));
    app.add_option("--noise-bytes", line.options.noiseBytes,
                   tr("how much noise the noise fault sends"))
        ->capture_default_str()
        ->type_name("N");
    // expected(1) makes each --fault-on take a single value although the target is a vector, so it
    // does not swallow the arguments after it; TakeAll keeps the values of all repetitions.
    app.add_option("--fault-on", line.faultOn,
                   tr("with --count: device K (from 1) misbehaves in its own way (repeatable)"))
        ->type_name("K:NAME[:PAGE]")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::Validator(
            [](std::string& text) {
                return parseDeviceFault(text) ? std::string()
                                              : qv::i18n::fill(tr("not K:NAME[:PAGE]: {}"), {text});
            },
            ""));
}

// What the run checks and keeps, and how long it lasts.
void addRunOptions(CLI::App& app, CommandLine& line) {
    app.add_option("--save", line.options.saveTo,
                   tr("write the image bytes received to FILE when the run ends"))
        ->type_name("FILE");
    app.add_option("--expect", line.expectPath,
                   tr("compare what arrives with FILE instead of the embedded image"))
        ->type_name("FILE");
    app.add_option("--timeout", line.timeoutSeconds, tr("give up after SECONDS (0: never)"))
        ->capture_default_str()
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--port", line.options.port,
                   tr("play the device through this serial port (a real adapter) instead of a "
                      "pseudo-terminal of its own"))
        ->type_name("PORT");
    // The lower limit of 1 guarantees that main() has at least one device, which devices.front()
    // relies on.
    app.add_option("--count", line.count,
                   tr("start N devices at once, each on a pseudo-terminal of its own"))
        ->capture_default_str()
        ->type_name("N")
        ->check(CLI::Range(1, 64));
    app.add_option("--linger-ms", line.lingerMs,
                   tr("after \"PUSK\", keep listening this long for stray bytes"))
        ->capture_default_str()
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--answer-times", line.answerTimesPath,
                   tr("when the run ends, write to FILE the moment each page's answer had gone "
                      "onto the line: nanoseconds of the monotonic clock, one line per answer"))
        ->type_name("FILE");
}

// Reads the command line and the --expect file; returns the exit code when the program ends
// here (help, version, a bad command line, an unreadable file).
std::optional<int> parse(int argc, char** argv, CommandLine& line) {
    CLI::App app{
        tr("The simulated Quorvalinda device: speaks the boot loader's side of the line on a "
           "pseudo-terminal. The first line on standard output is the port to open."),
        "quorvalinda-devsim"};
    qv::i18n::translateHelp(app);
    app.set_version_flag("--version",
                         std::string("quorvalinda-devsim ") + qv::kProgramVersion + "\n" +
                             std::string(qv::embeddedImageDescription()),
                         tr("Display program version information and exit"));
    addDeviceOptions(app, line);
    addFaultOptions(app, line);
    addRunOptions(app, line);
    app.footer(tr(kFaultHelp));
    try {
        // Help and version requests also leave parse() by an exception, as do real errors.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit() prints the help, the version or the error message and returns 0 for the first
        // two. CLI11's various error codes are all folded into the single usage code.
        return app.exit(e) == 0 ? kExitComplete : kExitUsage;
    }
    qv::sim::Options& options = line.options;
    // These three options name one file or one port, which several devices cannot share. The test
    // is on the count, so an explicit --count 1 is still accepted.
    if (line.count > 1 && !line.answerTimesPath.empty()) {
        std::cerr << "quorvalinda-devsim: " << tr("--answer-times takes one device (no --count)")
                  << '\n';
        return kExitUsage;
    }
    if (line.count > 1 && !options.port.empty()) {
        std::cerr << "quorvalinda-devsim: " << tr("--port takes one device (no --count)") << '\n';
        return kExitUsage;
    }
    if (line.count > 1 && !options.saveTo.empty()) {
        std::cerr << "quorvalinda-devsim: " << tr("--save takes one device (no --count)") << '\n';
        return kExitUsage;
    }
    for (const auto& text : line.faultOn) {
        // Can only be checked once the whole line is parsed, because --count may come after
        // --fault-on. With --count 2, "3:hang-up" is refused; without --count, only device 1
        // exists.
        if (parseDeviceFault(text)->device > line.count) {
            std::cerr << "quorvalinda-devsim: "
                      << qv::i18n::fill(tr("--fault-on {}: there are only {} devices (--count)"),
                                        {text, std::to_string(line.count)})
                      << '\n';
            return kExitUsage;
        }
    }
    // From here on the raw values become typed options. The main loop copies `options` for each
    // device, so whatever is set here applies to all of them.
    options.fault = *qv::sim::parseFault(line.faultText);
    options.pause = std::chrono::milliseconds(line.pauseMs);
    options.latency = std::chrono::milliseconds(line.latencyMs);
    if (line.echoMs) options.echo = std::chrono::milliseconds(*line.echoMs);
    options.strayLineEnd = std::chrono::milliseconds(line.strayMs);
    // The file is read only when a path was given. An empty one is refused because an empty
    // `expected` is also what the options hold without --expect.
    if (!line.expectPath.empty() &&
        (!readFile(line.expectPath, options.expected) || options.expected.empty())) {
        std::cerr << "quorvalinda-devsim: "
                  << qv::i18n::fill(tr("cannot read {} (or it is empty)"), {line.expectPath})
                  << '\n';
        return kExitNoDevice;
    }
    return std::nullopt;
}

// Writes the moment each page's answer had gone onto the line, in nanoseconds of the monotonic
// clock, one line each.
bool writeAnswerTimes(const qv::sim::Device& device, const std::string& path) {
    std::ofstream times(path);
    for (const auto when : device.answersWritten())
        times
            << std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count()
            << '\n';
    return static_cast<bool>(times);
}

// SIGINT, SIGTERM and SIGHUP, blocked and taken with sigtimedwait. Made before the device's
// thread exists, so that it inherits the mask.
class Signals {
  public:
    // Blocking keeps a signal pending until take() collects it, so one that arrives between two
    // calls is not lost and does not kill the program before the summaries are printed. The mask
    // belongs to the calling thread and passes to threads it creates afterwards. With SIGPIPE
    // ignored, writing to a closed pipe fails with an error instead of ending the process.
    Signals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
    }
    // Waits up to `span` for a signal; returns it, or 0.
    int take(Clock::duration span) const {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
        // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500,000,000
        // ns, and 50 ms becomes 0 s and 50,000,000 ns.
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        const int sig = sigtimedwait(&set_, nullptr, &ts);
        // sigtimedwait returns -1 both when the time runs out and when it is interrupted; callers
        // see 0 for either.
        return sig > 0 ? sig : 0;
    }

  private:
    sigset_t set_{};
};

// How a run ended when the device did not end it.
struct Stop {
    int signal = 0;
    bool timedOut = false;
};

// Serves until the upload is over, a signal comes or the time is up; after "PUSK" listens on
// for `linger`.
Stop serve(const std::vector<std::unique_ptr<qv::sim::Device>>& devices, const Signals& signals,
           double timeoutSeconds, std::chrono::milliseconds linger) {
    const bool limited = timeoutSeconds > 0;
    // Without a limit this is simply the present moment and is never consulted, as `limited` is
    // tested first.
    const auto giveUpAt =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(limited ? timeoutSeconds : 0));
    Stop stop;
    // A wait of 0 ms merely asks whether a device is done, so one that is still busy does not
    // delay the look at signals and the clock.
    const auto allDone = [&devices] {
        for (const auto& device : devices)
            if (!device->waitDone(0ms)) return false;
        return true;
    };
    for (;;) {
        if (allDone()) break;
        // Doubles as the loop's pause: the end of an upload or the time limit is noticed up to
        // about 50 ms late. With --timeout 0.12 the checks fall near 50, 100 and 150 ms, so the
        // run gives up at about 150.
        if ((stop.signal = signals.take(50ms)) != 0) break;
        if (limited && Clock::now() >= giveUpAt) {
            stop.timedOut = true;
            break;
        }
    }
    bool pusk = false;
    for (const auto& device : devices)
        pusk = pusk || device->summary().puskReceived;
    // Lingers if at least one device got "PUSK", and not after a signal or a timeout. The devices
    // are still running here, as main() stops them later. A signal cuts the linger short and is
    // reported, but the exit code still follows the summaries.
    if (stop.signal == 0 && !stop.timedOut && pusk) stop.signal = signals.take(linger);
    return stop;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before parse(), which translates the option texts while it builds them.
    qv::i18n::setUp(qv::i18n::localeDirBesideProgram());
    CommandLine line;
    if (const auto code = parse(argc, argv, line)) return *code;

    // Built after parsing, so until then a signal still has its usual effect.
    const Signals signals;
    std::vector<std::unique_ptr<qv::sim::Device>> devices;
    try {
        for (int k = 1; k <= line.count; ++k) {
            // A fresh copy for each device, so that a fault set for one does not leak into the
            // next.
            qv::sim::Options options = line.options;
            for (const auto& text : line.faultOn) {
                // Entries apply in command-line order, so for the same device a later fault name
                // replaces an earlier one. A page is overwritten only by an entry that has one:
                // "2:wrong-crc:5" followed by "2:silent-from" gives silent-from at page 5.
                const auto own = *parseDeviceFault(text);
                if (own.device != k) continue;
                options.fault = own.fault;
                if (own.page) options.faultPage = *own.page;
            }
            devices.push_back(std::make_unique<qv::sim::Device>(options));
        }
    } catch (const std::exception& e) {
        // One failed device ends the run before any port is printed, so a reader never sees an
        // incomplete list.
        std::cerr << "quorvalinda-devsim: " << e.what() << '\n';
        return kExitNoDevice;
    }
    for (const auto& device : devices)
        std::cout << device->portPath() << '\n';
    // Output to a pipe is buffered and a newline does not flush it; without this, a program
    // waiting for the port paths would get nothing until the run was over.
    std::cout << std::flush;
    for (const auto& device : devices)
        device->start();
    const Stop stop =
        serve(devices, signals, line.timeoutSeconds, std::chrono::milliseconds(line.lingerMs));
    bool complete = true;
    for (const auto& device : devices) {
        device->stop();
        const qv::sim::Summary summary = device->summary();
        // One device: the summary alone, as always; many: each prefixed by its port.
        if (devices.size() > 1) std::cout << device->portPath() << ": ";
        std::cout << summary.line() << '\n';
        // One incomplete device, or one with an error in its summary, is enough to make the whole
        // run incomplete, and later devices cannot turn that back.
        complete = complete && summary.complete() && summary.error.empty();
    }
    std::cout << std::flush;
    if (!line.answerTimesPath.empty() && !writeAnswerTimes(*devices.front(), line.answerTimesPath))
        std::cerr << "quorvalinda-devsim: "
                  << qv::i18n::fill(tr("cannot write {}"), {line.answerTimesPath}) << '\n';
    // Notices go to standard error, which leaves standard output with nothing but ports and
    // summaries for a script to read.
    if (stop.signal != 0)
        std::cerr << "quorvalinda-devsim: "
                  << qv::i18n::fill(tr("stopped by signal {}"), {std::to_string(stop.signal)})
                  << '\n';
    if (stop.timedOut) {
        char seconds[32];
        // %g prints 10 as "10" and 2.5 as "2.5", where std::to_string would add zeros up to six
        // decimals.
        std::snprintf(seconds, sizeof seconds, "%g", line.timeoutSeconds);
        std::cerr << "quorvalinda-devsim: " << qv::i18n::fill(tr("gave up after {} s"), {seconds})
                  << '\n';
    }
    return complete ? kExitComplete : kExitIncomplete;
}
