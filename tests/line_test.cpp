// Many devices at once: quorvalinda-flash with several ports against several simulated devices
// on real pseudo-terminals (some misbehaving), quorvalinda-devsim --count, the run over many
// ports as a library (--all on a system without serial ports of its own, --wait with ports that
// come and go), and the exit code's order.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli/cli.h"
#include "resources/resources.h"
#include "sim/sim.h"
#include "support/device.h"
#include "support/folder_watch.h"
#include "support/private_terminals.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/text.h"
#include "support/wait.h"

namespace qv::flash {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::contains;
using test::linesOf;
using test::Process;
using test::startDevice;
constexpr std::size_t kPage = 256;

std::string imageBytes() {
    const auto image = embeddedImage();
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

sim::Options withFault(sim::Fault fault, int page = 1, bool paced = false) {
    sim::Options options;
    options.fault = fault;
    options.faultPage = page;
    options.paced = paced;
    return options;
}

std::vector<std::string> portArgs(const std::vector<std::string>& ports) {
    std::vector<std::string> args;
    for (const auto& port : ports) {
        args.push_back("--port");
        args.push_back(port);
    }
    return args;
}

Process flash(std::vector<std::string> args) {
    args.insert(args.begin(), QV_FLASH_PROGRAM);
    return Process(args);
}

// ---- the programs: quorvalinda-devsim --count and quorvalinda-flash with several ports -------

// What each device of a line is and what must become of it.
struct Station {
    const char* fault;    // --fault-on, or "" for a good device
    const char* verdict;  // in --json's result event
    int code;             // that port's exit code
    const char* message;  // part of that port's result message
    std::size_t bytes;    // image bytes the device has received in the end
    bool complete;        // the device saw a complete upload
};

TEST(LineProgram, GoodDevicesAreWrittenWholeAndFaultyOnesFailWithTheirOwnReason) {
    const std::vector<Station> line = {
        {"", "written", 0, "", kImageSize, true},
        {"2:wrong-crc:3", "failed", 5, "wrong answer to page 3 of 1016", 3 * kPage, false},
        {"", "written", 0, "", kImageSize, true},
        {"4:no-reply", "failed", 4, "no reply within 0.5 s", 0, false},
        {"5:silent-from:2", "failed", 5, "stopped answering: no answer to page 2", 2 * kPage,
         false},
    };
    std::vector<std::string> devsimArgs = {QV_DEVSIM_PROGRAM, "--count",
                                           std::to_string(line.size()), "--timeout", "60"};
    for (const auto& station : line) {
        if (*station.fault == '\0') continue;
        devsimArgs.push_back("--fault-on");
        devsimArgs.push_back(station.fault);
    }
    Process devsim(devsimArgs);
    std::vector<std::string> ports;
    for (std::size_t i = 0; i < line.size(); ++i) {
        ports.push_back(devsim.readLine(10s).value_or(""));
        ASSERT_TRUE(ports.back().starts_with("/dev/")) << devsim.err();
    }
    auto args = portArgs(ports);
    args.insert(args.end(), {"--json", "--reply-timeout", "0.5"});
    Process run = flash(args);
    // The worst of the ports' codes: a failed upload (5) before no device (4).
    ASSERT_EQ(run.wait(30s), 5) << run.out() << run.err();

    std::map<std::string, Json> results;
    Json summary;
    for (const auto& text : linesOf(run.out())) {
        Json event;
        ASSERT_NO_THROW(event = Json::parse(text)) << text;
        if (event["event"] == "summary") {
            summary = event;
            continue;
        }
        // Every event of a port names it.
        ASSERT_TRUE(event.contains("port")) << text;
        ASSERT_NE(std::find(ports.begin(), ports.end(), event["port"]), ports.end()) << text;
        if (event["event"] == "result") results[event["port"]] = event;
    }
    ASSERT_EQ(results.size(), line.size()) << run.out();
    for (std::size_t i = 0; i < line.size(); ++i) {
        const Json& result = results[ports[i]];
        EXPECT_EQ(result["verdict"], line[i].verdict) << ports[i];
        EXPECT_EQ(result["exit_code"], line[i].code) << ports[i];
        if (*line[i].message != '\0') {
            EXPECT_TRUE(contains(result["message"].get<std::string>(), line[i].message))
                << result.dump();
        }
    }
    EXPECT_EQ(summary["written"], 2);
    EXPECT_EQ(summary["failed"], 3);
    EXPECT_EQ(summary["skipped"], 0);
    EXPECT_EQ(summary["exit_code"], 5);
    EXPECT_TRUE(summary["seconds"].is_number());

    // The devices' own account, once the last (silent) one gives up: one summary a port, in
    // order. Nothing was sent to a device after its failure: its image bytes end at the page it
    // failed on.
    std::this_thread::sleep_for(300ms);
    devsim.signal(SIGTERM);
    ASSERT_TRUE(devsim.wait(10s));
    const auto lines = linesOf(devsim.out());
    ASSERT_EQ(lines.size(), 2 * line.size()) << devsim.out();
    for (std::size_t i = 0; i < line.size(); ++i) {
        const std::string& account = lines[line.size() + i];
        EXPECT_TRUE(account.starts_with(ports[i] + ": upload " +
                                        (line[i].complete ? "complete" : "incomplete")))
            << account;
        EXPECT_TRUE(contains(account, " " + std::to_string(line[i].bytes) + " image bytes"))
            << account;
        EXPECT_EQ(contains(account, "PUSK received"), line[i].complete) << account;
    }
}

TEST(LineProgram, PlainLinesNameTheirPortAndEndWithASummary) {
    auto good = startDevice();
    auto faulty = startDevice(withFault(sim::Fault::ExtraByte, 2));
    Process run = flash(portArgs({good->portPath(), faulty->portPath()}));
    ASSERT_EQ(run.wait(30s), 5) << run.out() << run.err();
    const auto lines = linesOf(run.out());
    const auto summaryAt = std::find_if(lines.begin(), lines.end(),
                                        [](const auto& l) { return l.starts_with("Summary: "); });
    ASSERT_NE(summaryAt, lines.end()) << run.out();
    for (auto it = lines.begin(); it != summaryAt; ++it) {
        EXPECT_TRUE(it->starts_with(good->portPath() + ": ") ||
                    it->starts_with(faulty->portPath() + ": "))
            << *it;
    }
    EXPECT_TRUE(summaryAt->starts_with("Summary: 1 written, 1 failed, 0 skipped in 0:"))
        << *summaryAt;
    EXPECT_TRUE(contains(run.out(), good->portPath() + ": written in ")) << run.out();
    EXPECT_TRUE(
        contains(run.out(), faulty->portPath() + ": failed: wrong answer to page 2 of 1016"))
        << run.out();
    EXPECT_TRUE(contains(run.out(), "exit code 5: upload failed")) << run.out();
    EXPECT_EQ(good->received(), imageBytes() + "PUSK");
    EXPECT_EQ(faulty->received(), imageBytes().substr(0, 2 * kPage));
}

// The placeholder rule holds port by port: a port that is no simulated device is refused before
// it is opened, and the others are written all the same.
TEST(LineProgram, CtrlCStopsEverySessionAndClosesEveryPort) {
    auto first = startDevice(withFault(sim::Fault::None, 1, true));
    auto second = startDevice(withFault(sim::Fault::None, 1, true));
    Process run = flash(portArgs({first->portPath(), second->portPath()}));
    ASSERT_TRUE(first->waitReceived(4 * kPage, 10s));
    ASSERT_TRUE(second->waitReceived(4 * kPage, 10s));
    run.signal(SIGINT);
    const auto signalled = std::chrono::steady_clock::now();
    // Its own exit code, not a death by SIGINT (which a shell shows as the same 130).
    ASSERT_EQ(run.wait(10s), static_cast<int>(ExitCode::Interrupted)) << run.out() << run.err();
    EXPECT_EQ(run.killedBy(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
    EXPECT_TRUE(contains(run.out(), "2 failed")) << run.out();
    const std::size_t firstBytes = first->summary().bytesReceived;
    const std::size_t secondBytes = second->summary().bytesReceived;
    std::this_thread::sleep_for(500ms);
    for (const auto* device : {first.get(), second.get()}) {
        EXPECT_FALSE(device->summary().puskReceived);
        // The port is free again for the next program.
        const int again = ::open(device->portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(again, 0);
        EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
        ::close(again);
    }
    // Nothing more came once the ports were closed (at most the page on the line then).
    EXPECT_LE(first->summary().bytesReceived, firstBytes + kPage);
    EXPECT_LE(second->summary().bytesReceived, secondBytes + kPage);
}

// quorvalinda-flash with its standard output and error on a 100-column pseudo-terminal, read to
// the end: its exit code (-1 when it did not end) and all it wrote.
std::pair<int, std::string> flashOnTerminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QV_FLASH_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    Process run({.argv = argv,
                 .out = Process::Output::terminal(),
                 .err = Process::Output::terminal(),
                 .terminalSize = {24, 100, 0, 0}});
    const auto code = run.wait(30s);
    return {code.value_or(-1), run.out()};
}

TEST(LineProgram, OnATerminalEachPortHasOneLineRedrawnInPlace) {
    auto good = startDevice();
    auto faulty = startDevice(withFault(sim::Fault::WrongCrc, 500));
    const auto [code, out] = flashOnTerminal(portArgs({good->portPath(), faulty->portPath()}));
    ASSERT_EQ(code, 5) << out;
    // Redrawn: back up over the two live lines, each line cleared to its end; no plain
    // progress lines.
    EXPECT_TRUE(contains(out, "\x1b[2A\r")) << out;
    EXPECT_TRUE(contains(out, "\x1b[K")) << out;
    EXPECT_FALSE(contains(out, "progress:")) << out;
    // Every line the terminal ends up with: the two ports' lines, then the summary.
    EXPECT_TRUE(contains(out, "[####################] 100%")) << out;
    EXPECT_TRUE(contains(out, "written in ")) << out;
    EXPECT_TRUE(contains(out, "failed: wrong answer to page 500 of 1016")) << out;
    EXPECT_TRUE(contains(out, "Summary: 1 written, 1 failed, 0 skipped")) << out;
    // The live lines never scroll: every line end before the summary is either climbed back
    // over by a later redraw or belongs to the two lines left at the end.
    const std::string live = out.substr(0, out.find("Summary: "));
    std::size_t climbed = 0;
    for (std::size_t at = live.find("\x1b["); at != std::string::npos;
         at = live.find("\x1b[", at + 1)) {
        std::size_t digits = at + 2;
        while (digits < live.size() && std::isdigit(static_cast<unsigned char>(live[digits])))
            ++digits;
        if (digits > at + 2 && digits < live.size() && live[digits] == 'A')
            climbed += std::stoul(live.substr(at + 2, digits - at - 2));
    }
    const auto ends = static_cast<std::size_t>(std::count(live.begin(), live.end(), '\n'));
    EXPECT_EQ(ends, climbed + 2) << out;
}

TEST(LineProgram, TraceTakesOnePortOnly) {
    Process run = flash({"--port", "/dev/pts/1", "--port", "/dev/pts/2", "--trace"});
    EXPECT_EQ(run.wait(10s), static_cast<int>(ExitCode::Usage));
    EXPECT_TRUE(contains(run.err(), "--trace")) << run.err();
}

// ---- the run over many ports as a library ---------------------------------------------------

// Keeps what the run reports; the sessions' own events are not needed here.
class Recorder final {
  public:
    void operator()(const std::string& port, Event e) {
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<event::Started>(e)) started_.push_back(port);
        if (const auto* ended = std::get_if<event::Ended>(&e)) ended_.push_back(ended->outcome);
        if (std::holds_alternative<event::Left>(e)) left_.push_back(port);
    }

    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<PortOutcome> ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    std::vector<std::string> left() {
        std::lock_guard lock(mutex_);
        return left_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> started_;
    std::vector<PortOutcome> ended_;
    std::vector<std::string> left_;
};

// A system without serial ports of its own (an empty sysfs), so that only the extra ports of the
// testing aid are listed.
BatchOptions lineOn(const test::ScratchDir& sysfs, std::vector<std::string> extraPorts) {
    BatchOptions options;
    options.flash.serial.sysfsRoot = sysfs.name();
    options.flash.serial.extraPorts = std::move(extraPorts);
    options.flash.identifyTimeout = 500ms;
    return options;
}

TEST(Line, AllWritesEveryListedDeviceAndSkipsAPortWithoutOne) {
    auto first = startDevice();
    auto empty = startDevice(withFault(sim::Fault::NoReply));
    auto second = startDevice();
    test::ScratchDir sysfs;
    Recorder recorder;
    Batch line(std::ref(recorder),
               lineOn(sysfs, {first->portPath(), empty->portPath(), second->portPath()}));
    const BatchSummary summary = line.run();
    EXPECT_EQ(summary.written, 2);
    EXPECT_EQ(summary.skipped, 1);
    EXPECT_EQ(summary.failed, 0);
    // Every found device was written: success, the empty port notwithstanding.
    EXPECT_EQ(summary.code, ExitCode::Success);
    EXPECT_EQ(first->received(), imageBytes() + "PUSK");
    EXPECT_EQ(second->received(), imageBytes() + "PUSK");
    EXPECT_EQ(empty->received(), "");
    for (const auto& outcome : summary.ports) {
        if (outcome.result.port != empty->portPath()) continue;
        EXPECT_EQ(outcome.verdict, PortVerdict::Skipped);
        EXPECT_EQ(outcome.result.code, ExitCode::NoDevice);
    }
}

// A device of another model found by looking is skipped, with nothing but "VERS" sent to it.
TEST(Line, AllSkipsADeviceOfAnotherModel) {
    auto same = startDevice();
    sim::Options other;
    other.model = "QZ" + std::string(kImageModel);
    auto stranger = std::make_unique<sim::Device>(other);
    stranger->start();
    test::ScratchDir sysfs;
    Recorder recorder;
    Batch line(std::ref(recorder), lineOn(sysfs, {same->portPath(), stranger->portPath()}));
    const BatchSummary summary = line.run();
    EXPECT_EQ(summary.written, 1);
    EXPECT_EQ(summary.skipped, 1);
    EXPECT_EQ(summary.code, ExitCode::Success);
    EXPECT_EQ(same->received(), imageBytes() + "PUSK");
    EXPECT_EQ(stranger->summary().versRequests, 1);
    EXPECT_EQ(stranger->received(), "");
    for (const auto& outcome : summary.ports) {
        if (outcome.result.port != stranger->portPath()) continue;
        EXPECT_EQ(outcome.verdict, PortVerdict::Skipped);
        EXPECT_EQ(outcome.result.code, ExitCode::OtherModel);
    }
}

// The refusals, port by port and each alone: a name is judged first (a port that is not there,
// a file that is no serial line), then the image; a build with the placeholder refuses a serial
// line it takes for a real one without opening it, so that device hears not even "VERS", and
// writes the simulated device beside it.
TEST(Line, NamesAreJudgedBeforeThePlaceholderRule) {
    auto simulated = startDevice();
    auto real = startDevice();
    test::ScratchDir sysfs;
    const std::string absent = "/dev/pts/" + std::to_string(1u << 20);
    BatchOptions options = lineOn(sysfs, {});
    options.ports = {simulated->portPath(), real->portPath(), absent, "/dev/null"};
    options.guard.placeholderImage = true;
    const std::string simulatedPort = simulated->portPath();
    options.guard.simulatedPort = [simulatedPort](const std::string& port) {
        return port == simulatedPort;
    };
    Recorder recorder;
    Batch line(std::ref(recorder), options);
    const BatchSummary summary = line.run();
    struct Expected {
        ExitCode code;
        SerialError error;
    };
    const std::map<std::string, Expected> expected = {
        {simulated->portPath(), {ExitCode::Success, SerialError::None}},
        {real->portPath(), {ExitCode::PlaceholderImage, SerialError::None}},
        {absent, {ExitCode::PortNotOpened, SerialError::NotFound}},
        {"/dev/null", {ExitCode::PortNotOpened, SerialError::NotSerial}},
    };
    ASSERT_EQ(summary.ports.size(), expected.size());
    for (const auto& outcome : summary.ports) {
        SCOPED_TRACE(outcome.result.port);
        EXPECT_EQ(outcome.result.code, expected.at(outcome.result.port).code);
        EXPECT_EQ(outcome.result.openFailure.error, expected.at(outcome.result.port).error);
    }
    EXPECT_EQ(simulated->received(), imageBytes() + "PUSK");
    EXPECT_EQ(real->summary().versRequests, 0);
    EXPECT_EQ(real->received(), "");
    // The worst of them: a port that did not open ranks above a refusal of the image.
    EXPECT_EQ(summary.code, ExitCode::PortNotOpened);
}

TEST(Line, AllOnASystemWithoutPortsWritesNothingAndSaysNoDevice) {
    test::ScratchDir sysfs;
    Recorder recorder;
    Batch line(std::ref(recorder), lineOn(sysfs, {}));
    const BatchSummary summary = line.run();
    EXPECT_TRUE(summary.ports.empty());
    EXPECT_EQ(summary.code, ExitCode::NoDevice);
}

// A port of the testing aid that comes and goes: a link under /dev (a port name must lie under
// /dev) that names a simulated device's pseudo-terminal while the device is plugged in.
class Socket {
  public:
    explicit Socket(std::filesystem::path path) : path_(std::move(path)) {}
    ~Socket() { unplug(); }
    void plug(const sim::Device& device) {
        std::filesystem::create_symlink(device.portPath(), path_);
    }
    void unplug() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    std::string name() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// A folder under /dev/shm, removed with what it holds.
class DevScratch {
  public:
    DevScratch() {
        std::string pattern = "/dev/shm/qv-line-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp in /dev/shm");
        path_ = pattern;
    }
    ~DevScratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

TEST(Line, WaitWritesEachNewDeviceOnceAndAPortAgainOnlyAfterItsDeviceLeft) {
    DevScratch dev;
    test::ScratchDir sysfs;
    Socket a(dev.path() / "a");
    Socket b(dev.path() / "b");
    auto options = lineOn(sysfs, {a.name(), b.name()});
    options.wait = true;
    options.count = 3;
    Interruption stop;  // ends the run if the test goes wrong
    options.flash.interruption = &stop;
    Recorder recorder;
    Batch line(std::ref(recorder), options);
    auto run = std::async(std::launch::async, [&line] { return line.run(); });

    // Nothing is plugged in: the run waits.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(recorder.started().empty());

    // A device appears on a and is written; it stays plugged in and is not written again.
    auto first = startDevice();
    a.plug(*first);
    ASSERT_TRUE(test::waitUntil([&] { return recorder.ended().size() == 1; }));
    ASSERT_TRUE(first->waitDone(5s));
    std::this_thread::sleep_for(800ms);  // more than three looks at the ports
    EXPECT_EQ(first->summary().versRequests, 1);
    EXPECT_EQ(recorder.started().size(), 1u);

    // A faulty device appears on b: it fails alone, and nothing more is sent to it.
    auto faulty = startDevice(withFault(sim::Fault::WrongCrc, 2));
    b.plug(*faulty);
    ASSERT_TRUE(test::waitUntil([&] { return recorder.ended().size() == 2; }));

    // The first device leaves and another is plugged into a: a is written again.
    a.unplug();
    first.reset();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.left().size() == 1; }));
    EXPECT_EQ(recorder.left().front(), a.name());
    auto third = startDevice();
    a.plug(*third);

    // Three devices done: the run ends by itself.
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    const BatchSummary summary = run.get();
    EXPECT_EQ(summary.written, 2);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(summary.code, ExitCode::UploadFailed);
    EXPECT_EQ(recorder.started(), (std::vector<std::string>{a.name(), b.name(), a.name()}));
    EXPECT_EQ(third->received(), imageBytes() + "PUSK");
    EXPECT_EQ(faulty->received(), imageBytes().substr(0, 2 * kPage));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(faulty->summary().bytesReceived, 2 * kPage);
}

TEST(Line, WaitEndsOnInterruptionAndCountsWhatWasWritten) {
    DevScratch dev;
    test::ScratchDir sysfs;
    Socket a(dev.path() / "a");
    auto options = lineOn(sysfs, {a.name()});
    options.wait = true;
    Interruption stop;
    options.flash.interruption = &stop;
    Recorder recorder;
    Batch line(std::ref(recorder), options);
    auto run = std::async(std::launch::async, [&line] { return line.run(); });
    auto device = startDevice();
    a.plug(*device);
    ASSERT_TRUE(test::waitUntil([&] { return recorder.ended().size() == 1; }));
    stop.raise();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    const BatchSummary summary = run.get();
    EXPECT_TRUE(summary.interrupted);
    // Ended by Ctrl+C while no session ran: the device it wrote makes it a success.
    EXPECT_EQ(summary.code, ExitCode::Success);
    EXPECT_EQ(summary.written, 1);
}

TEST(LineProgram, WaitWritesANamedPortOnceItsDeviceAppears) {
    DevScratch dev;
    Socket a(dev.path() / "a");
    Process run = flash({"--wait", "--count", "1", "--port", a.name(), "--json"});
    // The port is not there yet: the flasher waits, watching the folder its name lives in.
    ASSERT_TRUE(test::waitUntil([&] { return test::watchesFolder(run.pid(), dev.path()); }));
    auto device = startDevice();
    a.plug(*device);
    ASSERT_EQ(run.wait(30s), 0) << run.out() << run.err();
    EXPECT_EQ(device->received(), imageBytes() + "PUSK");
    const auto lines = linesOf(run.out());
    ASSERT_FALSE(lines.empty());
    const Json summary = Json::parse(lines.back());
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["written"], 1);
    EXPECT_EQ(summary["exit_code"], 0);
}

// A device that leaves and comes back on the same pseudo-terminal number at once (well within
// 50 ms) is another device: it is written, and the port is reported left in between, though a
// look at the ports before and after would find the very same node.
TEST(Line, WaitWritesADeviceThatReturnsAtOnceOnTheSameTerminal) {
    // The number must come back to this test's own device, never to another test's.
    if (const std::string why = test::usePrivateTerminals(); !why.empty()) GTEST_SKIP() << why;
    test::ScratchDir sysfs;
    auto first = startDevice();
    const std::string port = first->portPath();
    auto options = lineOn(sysfs, {port});
    options.wait = true;
    options.count = 2;
    Interruption stop;  // ends the run if the test goes wrong
    options.flash.interruption = &stop;
    Recorder recorder;
    Batch line(std::ref(recorder), options);
    auto run = std::async(std::launch::async, [&line] { return line.run(); });
    ASSERT_TRUE(test::waitUntil([&] { return recorder.ended().size() == 1; }));
    ASSERT_TRUE(first->waitDone(5s));

    // The device goes and another takes the number it leaves free.
    const auto left = std::chrono::steady_clock::now();
    first.reset();
    auto second = startDevice();
    // The lowest free number, and no other process draws from this test's numbers.
    ASSERT_EQ(second->portPath(), port);
    // How long the port was without a device (in the test's XML report; the test asserts no
    // time).
    RecordProperty("away_microseconds",
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - left)
                                      .count()));

    const auto status = run.wait_for(20s);
    if (status != std::future_status::ready) stop.raise();
    ASSERT_EQ(status, std::future_status::ready) << "the returned device was not written";
    const BatchSummary summary = run.get();
    EXPECT_EQ(summary.written, 2);
    EXPECT_EQ(second->received(), imageBytes() + "PUSK");
    EXPECT_EQ(recorder.started(), (std::vector<std::string>{port, port}));
    EXPECT_EQ(recorder.left(), (std::vector<std::string>{port}));
}

// One device named twice, once by a link: one session, which writes it once and succeeds.
TEST(LineProgram, APortNamedTwiceByALinkIsOnePort) {
    DevScratch dev;
    auto device = startDevice();
    Socket link(dev.path() / "by-id-link");
    link.plug(*device);
    Process run = flash({"--port", device->portPath(), "--port", link.name(), "--json"});
    ASSERT_EQ(run.wait(30s), 0) << run.out() << run.err();
    EXPECT_EQ(device->received(), imageBytes() + "PUSK");
    EXPECT_EQ(device->summary().versRequests, 1);
    int results = 0;
    for (const auto& text : linesOf(run.out())) {
        const Json event = Json::parse(text);
        if (event["event"] == "result") {
            ++results;
            EXPECT_EQ(event["port"], device->portPath());
        }
    }
    EXPECT_EQ(results, 1) << run.out();
}

// ---- the exit code of a run over many ports --------------------------------------------------

struct CodeCase {
    const char* name;
    std::vector<std::pair<ExitCode, PortVerdict>> ports;
    bool interrupted;
    ExitCode expected;
};

void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.name;
}

class LineExitCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(LineExitCode, IsTheWorstOfThePorts) {
    const auto& c = GetParam();
    BatchSummary summary;
    summary.interrupted = c.interrupted;
    for (const auto& [code, verdict] : c.ports) {
        PortOutcome outcome;
        outcome.result.code = code;
        outcome.verdict = verdict;
        summary.ports.push_back(outcome);
    }
    conclude(summary);
    EXPECT_EQ(summary.code, c.expected);
}

constexpr auto W = PortVerdict::Written;
constexpr auto F = PortVerdict::Failed;
constexpr auto S = PortVerdict::Skipped;

INSTANTIATE_TEST_SUITE_P(
    Cases, LineExitCode,
    ::testing::Values(
        CodeCase{"AllWritten",
                 {{ExitCode::Success, W}, {ExitCode::Success, W}},
                 false,
                 ExitCode::Success},
        CodeCase{"SkippedPortsDoNotCount",
                 {{ExitCode::Success, W}, {ExitCode::NoDevice, S}},
                 false,
                 ExitCode::Success},
        CodeCase{"NothingFound", {}, false, ExitCode::NoDevice},
        CodeCase{"NothingFoundBeforeCtrlC", {}, true, ExitCode::Interrupted},
        CodeCase{"OnlySkipped",
                 {{ExitCode::NoDevice, S}, {ExitCode::PortNotOpened, S}},
                 false,
                 ExitCode::PortNotOpened},
        CodeCase{
            "AFailedUploadIsWorstOfAll",
            {{ExitCode::Interrupted, F}, {ExitCode::UploadFailed, F}, {ExitCode::PortNotOpened, F}},
            false,
            ExitCode::UploadFailed},
        // A device not started holds its whole image: worse than any port that was not
        // written, better than an incomplete firmware.
        CodeCase{"NotStartedBelowAFailedUpload",
                 {{ExitCode::NotStarted, F}, {ExitCode::UploadFailed, F}, {ExitCode::Success, W}},
                 false,
                 ExitCode::UploadFailed},
        CodeCase{"NotStartedBeforeAnInterruption",
                 {{ExitCode::Interrupted, F}, {ExitCode::NotStarted, F}, {ExitCode::Success, W}},
                 false,
                 ExitCode::NotStarted},
        CodeCase{"AnInterruptedUploadBeforeAPortNotOpened",
                 {{ExitCode::PortNotOpened, F}, {ExitCode::Interrupted, F}, {ExitCode::Success, W}},
                 false,
                 ExitCode::Interrupted},
        CodeCase{"ANamedEmptyPortFails",
                 {{ExitCode::Success, W}, {ExitCode::NoDevice, F}},
                 false,
                 ExitCode::NoDevice},
        CodeCase{"NoDeviceBeforeARefusal",
                 {{ExitCode::PlaceholderImage, F}, {ExitCode::NoDevice, F}},
                 false,
                 ExitCode::NoDevice},
        // A device of another model ranks right after an empty port: only "VERS" was sent.
        CodeCase{"AnotherModelBetweenNoDeviceAndARefusal",
                 {{ExitCode::PlaceholderImage, S}, {ExitCode::OtherModel, S}},
                 false,
                 ExitCode::OtherModel},
        CodeCase{"NoDeviceBeforeAnotherModel",
                 {{ExitCode::OtherModel, F}, {ExitCode::NoDevice, F}},
                 false,
                 ExitCode::NoDevice},
        CodeCase{"TheFlasherItselfFailingIsWorst",
                 {{ExitCode::UploadFailed, F}, {ExitCode::Internal, F}},
                 false,
                 ExitCode::Internal}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(LineExitCode, RanksAreDistinctAndSuccessIsBest) {
    for (const auto& a : exitCodes()) {
        for (const auto& b : exitCodes()) {
            if (a.code != b.code) {
                EXPECT_NE(a.rank, b.rank) << a.name << " " << b.name;
            }
        }
        EXPECT_EQ(worseExitCode(a.code, ExitCode::Success), a.code) << a.name;
    }
}

// A hang-up lets the uploads in progress end: a run whose devices were all written still says
// that it was cut short, and a failure stays worse than that.
TEST(LineExitCode, AHangUpIsSaidUnlessSomethingWorseHappened) {
    const std::vector<std::tuple<const char*, ExitCode, PortVerdict, ExitCode>> cases = {
        {"written", ExitCode::Success, PortVerdict::Written, ExitCode::HungUp},
        {"identified", ExitCode::Success, PortVerdict::Identified, ExitCode::HungUp},
        {"failed upload", ExitCode::UploadFailed, PortVerdict::Failed, ExitCode::UploadFailed},
        {"no device", ExitCode::NoDevice, PortVerdict::Failed, ExitCode::HungUp},
    };
    for (const auto& [name, code, verdict, expected] : cases) {
        SCOPED_TRACE(name);
        BatchSummary summary;
        summary.hungUp = true;
        PortOutcome outcome;
        outcome.result.code = code;
        outcome.verdict = verdict;
        summary.ports.push_back(outcome);
        conclude(summary);
        EXPECT_EQ(summary.code, expected);
    }
}

// ---- how a port's run ended -----------------------------------------------------------------

// A run's facts: which outcome they are, the verdict on a named port and on one found by
// looking, and what the person is told.
struct ResultCase {
    const char* name;
    FlashResult result;
    Outcome outcome;
    PortVerdict named;
    PortVerdict found;
    const char* says;  // part of the message
};

void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << c.name;
}

class PortResult : public ::testing::TestWithParam<ResultCase> {};

// A result with the given exit code and what more is known of the run.
template <class More>
FlashResult facts(ExitCode code, More more) {
    FlashResult r;
    r.code = code;
    more(r);
    return r;
}
FlashResult facts(ExitCode code) {
    return facts(code, [](FlashResult&) {});
}

TEST_P(PortResult, IsOneOutcomeWithItsVerdictAndWords) {
    const auto& c = GetParam();
    EXPECT_EQ(outcomeOf(c.result), c.outcome);
    EXPECT_EQ(verdictOf(c.result, false), c.named);
    EXPECT_EQ(verdictOf(c.result, true), c.found);
    // The outcome ends the run with the result's own exit code.
    EXPECT_EQ(outcomeInfo(c.outcome).code, c.result.code);
    const Diagnosis d = diagnose({c.result, c.named});
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_TRUE(contains(d.message, c.says)) << d.message;
}

using E = ExitCode;
constexpr auto I = PortVerdict::Identified;

INSTANTIATE_TEST_SUITE_P(
    Cases, PortResult,
    ::testing::Values(
        ResultCase{"Written",
                   facts(E::Success, [](FlashResult& r) { r.finalAnswerHex = "AB12465A"; }),
                   Outcome::Written, W, W, "written in"},
        ResultCase{"IdentifyOnly", facts(E::Success, [](FlashResult& r) { r.identifyOnly = true; }),
                   Outcome::Identified, I, I, "nothing written"},
        ResultCase{"NoReply",
                   facts(E::NoDevice, [](FlashResult& r) { r.identifyTimeout = 2500ms; }),
                   Outcome::NoReply, F, S, "no reply within 2.5 s"},
        ResultCase{"LineGoneBeforeAReply",
                   facts(E::NoDevice, [](FlashResult& r) { r.lineGone = true; }), Outcome::LineGone,
                   F, S, "went away before a reply"},
        ResultCase{"AReplyNamingNoDeviceThenTheLineGone",
                   facts(E::NoDevice,
                         [](FlashResult& r) {
                             r.lastUnrecognised = "HELLO";
                             r.unrecognisedReplies = 1;
                             r.lineGone = true;
                         }),
                   Outcome::NotRecognised, F, S, "the reply \"HELLO\" names none"},
        ResultCase{"TheDeviceKeptTalking",
                   facts(E::NoDevice, [](FlashResult& r) { r.lineNotQuiet = true; }),
                   Outcome::LineNotQuiet, F, S, "no quiet line"},
        ResultCase{"InterruptedBeforeTheUpload", facts(E::Interrupted), Outcome::Interrupted, F, F,
                   "the port was closed"},
        ResultCase{"InterruptedMidUpload",
                   facts(E::Interrupted, [](FlashResult& r) { r.uploadBegan = true; }),
                   Outcome::InterruptedMidUpload, F, F, "in the middle of the upload"},
        ResultCase{"InterruptedOnceStartHadLeft",
                   facts(E::Interrupted,
                         [](FlashResult& r) {
                             r.uploadBegan = true;
                             r.finalAnswerHex = "AB12465A";
                         }),
                   Outcome::Interrupted, F, F, "the port was closed"},
        ResultCase{"OtherModel",
                   facts(E::OtherModel, [](FlashResult& r) { r.imageModel = "KVD5"; }),
                   Outcome::OtherModel, F, S, "the firmware image is for \"KVD5\""},
        ResultCase{"NotStarted", facts(E::NotStarted, [](FlashResult& r) { r.uploadBegan = true; }),
                   Outcome::NotStarted, F, F, "no outcome"},
        ResultCase{"OutOfResources", facts(E::Internal), Outcome::Internal, F, F,
                   "could not run this port"}),
    [](const auto& test) { return std::string(test.param.name); });

// What a person is told to do, and what a program is: an interruption mid-upload leaves the
// device incomplete, which the person hears; --json carries no hint for an interruption.
TEST(PortResult, AnInterruptionMidUploadHintsToAPersonOnly) {
    const FlashResult mid =
        facts(ExitCode::Interrupted, [](FlashResult& r) { r.uploadBegan = true; });
    const Diagnosis d = diagnose({mid, PortVerdict::Failed});
    EXPECT_TRUE(contains(d.hint, "incomplete")) << d.hint;
    EXPECT_FALSE(outcomeInfo(d.outcome).hintInJson);
    EXPECT_TRUE(diagnose({facts(ExitCode::Interrupted), PortVerdict::Failed}).hint.empty());
}

}  // namespace
}  // namespace qv::flash
