// The headless flasher: quorvalinda-flash run as a process against the simulated device on a
// real pseudo-terminal, and the texts it builds from untrusted device bytes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "cli/cli.h"
#include "resources/resources.h"
#include "sim/sim.h"
#include "support/device.h"
#include "support/far_end.h"
#include "support/flash_cases.h"
#include "support/line_settings.h"
#include "support/manual_ticks.h"
#include "support/process.h"
#include "support/reply_cases.h"
#include "support/text.h"
#include "support/thread_state.h"
#include "support/wait.h"

namespace qv::flash {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Json = nlohmann::json;
using test::contains;
using test::startDevice;

const std::string kDeviceText = "Устройство: KVD5   Текущая версия ПО: 1.1";
const std::string kNotFound = "На этом порту устройств не найдено.";
constexpr std::size_t kPage = 256;

std::string imageBytes() {
    const auto image = embeddedImage();
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// quorvalinda-flash as a child process, its output collected as it comes.
class Flash : public test::Process {
  public:
    explicit Flash(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : Process(withProgram(args), env) {}

    // With a pseudo-terminal for standard output: the child writes to its slave side.
    static Flash onTerminal(const std::vector<std::string>& args) {
        return Flash(Options{.argv = withProgram(args), .out = Output::terminal()});
    }
    // Started with the signals given ignored, as a shell's background job is.
    static Flash ignoring(std::vector<int> signals, const std::vector<std::string>& args) {
        return Flash(Options{.argv = withProgram(args), .ignored = std::move(signals)});
    }

  private:
    explicit Flash(Options options) : Process(std::move(options)) {}

    static std::vector<std::string> withProgram(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {QV_FLASH_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

std::vector<Json> jsonLines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

// ---- a whole upload --------------------------------------------------------------------------

TEST(FlashProgram, WritesTheWholeImageThenPusk) {
    auto device = startDevice();
    Flash flash({"--port", device->portPath()});
    ASSERT_EQ(flash.wait(), 0) << flash.err();
    ASSERT_TRUE(device->waitDone(5s));
    const auto summary = device->summary();
    EXPECT_TRUE(summary.complete()) << summary.line();
    EXPECT_EQ(summary.versRequests, 1);
    EXPECT_EQ(device->received(), imageBytes() + "PUSK");
    EXPECT_TRUE(contains(flash.out(), kDeviceText + "\n")) << flash.out();
    // Not a terminal: plain progress lines, ending at the whole image.
    EXPECT_TRUE(contains(flash.out(), "progress: 1016/1016 pages 100%")) << flash.out();
    EXPECT_FALSE(contains(flash.out(), "\r"));
    EXPECT_TRUE(contains(flash.out(), "Done:"));
    EXPECT_EQ(flash.err(), "");
}

TEST(FlashProgram, JsonLinesAreOneObjectEachAndFollowTheUpload) {
    auto device = startDevice();
    Flash flash({"--port", device->portPath(), "--json"});
    ASSERT_EQ(flash.wait(), 0) << flash.err();
    std::vector<Json> lines;
    ASSERT_NO_THROW(lines = jsonLines(flash.out())) << flash.out();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front()["event"], "port_opened");
    EXPECT_EQ(lines.front()["port"], device->portPath());
    EXPECT_EQ(lines[1]["event"], "identified");
    EXPECT_EQ(lines[1]["device_text"], kDeviceText);
    EXPECT_EQ(lines[1]["model"], "KVD5");
    EXPECT_EQ(lines[1]["version"], "1.1");
    std::vector<int> pages;
    for (const auto& line : lines) {
        if (line["event"] == "progress") pages.push_back(line["pages_acknowledged"].get<int>());
    }
    // Progress is coalesced while the output lags behind, never out of order, and the last
    // count always comes.
    ASSERT_FALSE(pages.empty());
    EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
    EXPECT_EQ(std::adjacent_find(pages.begin(), pages.end()), pages.end());
    EXPECT_EQ(pages.back(), 1015);
    EXPECT_EQ(lines[lines.size() - 2]["event"], "finished");
    EXPECT_EQ(lines.back()["event"], "result");
    EXPECT_EQ(lines.back()["exit_code"], 0);
    EXPECT_EQ(lines.back()["outcome"], "success");
}

TEST(FlashProgram, DrawsAProgressBarOnATerminal) {
    auto device = startDevice();
    Flash flash = Flash::onTerminal({"--port", device->portPath()});
    ASSERT_EQ(flash.wait(), 0) << flash.err();
    EXPECT_TRUE(device->waitDone(5s));
    EXPECT_TRUE(contains(flash.out(), "\r[")) << flash.out();
    EXPECT_TRUE(contains(flash.out(), "1016/1016 pages 100%"));
    EXPECT_FALSE(contains(flash.out(), "progress:"));
}

TEST(FlashProgram, AReplyToPuskThatMatchesNothingLeavesTheSuccess) {
    sim::Options options;
    options.fault = sim::Fault::PuskReply;
    auto device = startDevice(options);
    Flash flash({"--port", device->portPath()});
    EXPECT_EQ(flash.wait(), 0) << flash.err();
    EXPECT_TRUE(device->waitDone(5s));
    EXPECT_TRUE(device->summary().complete());
}

// "Written" is a claim that the start command left: a line that takes nothing after the final
// answer holds "PUSK", and the device, whole image and all, is reported not started.
struct StartCase {
    const char* name;
    sim::Fault fault;
    ExitCode code;
    std::string outcome;  // the result's
    std::string verdict;
    std::string lastEvent;  // before the result: "finished", or "failed"
    bool puskAtTheDevice;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(FlashStart, WrittenOnlyWhenTheStartCommandLeft) {
    const auto& c = GetParam();
    sim::Options options;
    options.fault = c.fault;
    options.faultPage = 1016;
    options.pause = 5s;  // longer than the flasher's run: the line stays stopped meanwhile
    auto device = startDevice(options);
    Flash flash({"--port", device->portPath(), "--json"});
    ASSERT_EQ(flash.wait(15s), static_cast<int>(c.code)) << flash.out() << flash.err();
    std::vector<Json> lines;
    ASSERT_NO_THROW(lines = jsonLines(flash.out())) << flash.out();
    ASSERT_GE(lines.size(), 2u);
    const Json& result = lines.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["exit_code"], static_cast<int>(c.code));
    EXPECT_EQ(result["outcome"], c.outcome);
    EXPECT_EQ(result["verdict"], c.verdict);
    const Json& last = lines[lines.size() - 2];
    EXPECT_EQ(last["event"], c.lastEvent) << last;
    if (c.lastEvent == "failed") {
        EXPECT_EQ(last["reason"], "not_started");
        EXPECT_EQ(last["page"], 1016);
        EXPECT_EQ(last["start_bytes_taken"], 0);
        EXPECT_EQ(result["start_bytes_taken"], 0);
        EXPECT_TRUE(contains(result["hint"].get<std::string>(), "power the device off and on"));
    }
    for (const auto& line : lines)
        EXPECT_TRUE(c.lastEvent == "finished" || line["event"] != "finished") << line;
    // Every image byte reached the device either way; "PUSK" only when it was reported written.
    const auto summary = device->summary();
    EXPECT_EQ(summary.bytesReceived, kImageSize);
    EXPECT_TRUE(summary.finalAnswerSent);
    EXPECT_EQ(summary.puskReceived, c.puskAtTheDevice) << summary.line();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashStart,
    ::testing::Values(StartCase{"ANormalDevice", sim::Fault::None, ExitCode::Success, "success",
                                "written", "finished", true},
                      StartCase{"ALineThatStopsAfterTheFinalAnswer", sim::Fault::StopReading,
                                ExitCode::NotStarted, "not-started", "failed", "failed", false}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- identification --------------------------------------------------------------------------

struct IdentifyCase {
    const char* name;
    std::string model;
    std::string version;
    sim::Fault fault;
    std::string expected;  // what the device line shows, in UTF-8
};

void PrintTo(const IdentifyCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashIdentify : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(FlashIdentify, ShowsTheDeviceTextAndWritesNothing) {
    const auto& c = GetParam();
    sim::Options options;
    options.model = c.model;
    options.version = c.version;
    options.fault = c.fault;
    auto device = startDevice(options);
    Flash flash({"--port", device->portPath(), "--identify-only"});
    ASSERT_EQ(flash.wait(), 0) << flash.err();
    EXPECT_TRUE(contains(flash.out(), "\n" + c.expected + "\n")) << flash.out();
    // Nothing a device sends reaches the terminal as a control character.
    for (const char ch : flash.out()) {
        const auto b = static_cast<unsigned char>(ch);
        ASSERT_TRUE(b >= 0x20 || b == '\n') << "control byte " << int(b) << " in " << flash.out();
    }
    EXPECT_EQ(device->summary().versRequests, 1);
    EXPECT_EQ(device->received(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashIdentify,
    ::testing::Values(IdentifyCase{"Plain", "KVD5", "1.1", sim::Fault::None, kDeviceText},
                      IdentifyCase{"PercentInModel", "KVD5", "1.1", sim::Fault::PercentReply,
                                   "Устройство: KV1.1D5   Текущая версия ПО: 1.1"},
                      // Escape sequences, a bell, a line ending and a backslash are shown as
                      // escapes; Windows-1251 letters become UTF-8.
                      IdentifyCase{"ControlBytesEscaped", "K\x1b[2J\x07V", "2.0\r",
                                   sim::Fault::None,
                                   "Устройство: K\\e[2J\\x07V   Текущая версия ПО: 2.0\\r"},
                      IdentifyCase{"Cp1251Letters", "\xCA\xC2\xC4", "1\\2", sim::Fault::None,
                                   "Устройство: КВД   Текущая версия ПО: 1\\\\2"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(FlashProgram, JsonCarriesUntrustedDeviceTextAsValidStrings) {
    sim::Options options;
    options.model = "\xCA\x1b]0;x\x07";
    options.version = "\xFF\x01";
    auto device = startDevice(options);
    Flash flash({"--port", device->portPath(), "--identify-only", "--json"});
    ASSERT_EQ(flash.wait(), 0) << flash.err();
    EXPECT_EQ(flash.out().find('\x1b'), std::string::npos);
    std::vector<Json> lines;
    ASSERT_NO_THROW(lines = jsonLines(flash.out())) << flash.out();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1]["model"], "К\x1b]0;x\x07");
    EXPECT_EQ(lines[1]["version"], "я\x01");
    EXPECT_EQ(lines.back()["exit_code"], 0);
}

// ---- the image's model -----------------------------------------------------------------------

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string swappedCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

TEST(FlashModel, SameModelIgnoresLetterCaseAndOneLineEnding) {
    const std::string image = "KVD5";
    const struct {
        std::string device;
        bool same;
    } cases[] = {
        {"KVD5", true},
        {"kvd5", true},
        {"kVd5", true},
        {"KVD5\r\n", true},
        {"kvd5\n", true},
        {"KVD5\r", true},
        {"KVD5\r\n\r\n", false},  // one line ending, not two
        {"KVD5\n\r", false},
        {"\r\nKVD5", false},
        {"KV\r\nD5", false},
        {"KVD", false},
        {"KVD55", false},
        {"KVD5 ", false},
        {"", false},
        {"\xCAVD5", false},  // a Cyrillic К (Windows-1251) is no K
        {"KVD5\0"s, false},
        {"ZZZ9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sameModel(c.device, image), c.same) << "\"" << displayText(c.device) << "\"";
    EXPECT_TRUE(sameModel("", ""));
    EXPECT_FALSE(sameModel("\r\n", "x"));
}

struct ModelCase {
    const char* name;
    std::string model;    // the device's word 1
    std::string version;  // word 2 ("" puts the model's line ending at the end of the words)
    bool written;         // without --any-model
    std::string shown;    // refused: how the device's model is named on standard error
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashModelCheck : public ::testing::TestWithParam<ModelCase> {};

// A device of another model is refused after "VERS" and nothing else: the same device then takes
// the whole image with --any-model, and a device sees nothing but what that run sent.
TEST_P(FlashModelCheck, AnotherModelIsRefusedUnlessAnyModel) {
    const auto& c = GetParam();
    sim::Options options;
    options.model = c.model;
    options.version = c.version;
    auto device = startDevice(options);
    Flash flash({"--port", device->portPath()});
    if (c.written) {
        EXPECT_EQ(flash.wait(), 0) << flash.err();
        ASSERT_TRUE(device->waitDone(5s));
        EXPECT_EQ(device->received(), imageBytes() + "PUSK");
        return;
    }
    EXPECT_EQ(flash.wait(), static_cast<int>(ExitCode::OtherModel)) << flash.err();
    EXPECT_TRUE(contains(flash.err(), "error: refused: the device is a \"" + c.shown +
                                          "\", the firmware image is for \"" + kImageModel +
                                          "\"; nothing was written\n"))
        << flash.err();
    EXPECT_TRUE(contains(flash.err(), "--any-model")) << flash.err();
    EXPECT_EQ(flash.err().find('\x1b'), std::string::npos) << flash.err();
    EXPECT_EQ(device->summary().versRequests, 1);

    Flash anyModel({"--port", device->portPath(), "--any-model"});
    EXPECT_EQ(anyModel.wait(), 0) << anyModel.err();
    ASSERT_TRUE(device->waitDone(5s));
    EXPECT_EQ(device->summary().versRequests, 2);
    // Everything after the first "VERS": had the refused run sent anything more, it would come
    // before the second.
    EXPECT_EQ(device->received(), "VERS" + imageBytes() + "PUSK");
    EXPECT_TRUE(device->summary().complete()) << device->summary().line();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashModelCheck,
    ::testing::Values(ModelCase{"SameModel", kImageModel, "1.1", true, ""},
                      ModelCase{"LowerCase", lowerCase(kImageModel), "1.1", true, ""},
                      ModelCase{"SwappedCase", swappedCase(kImageModel), "1.1", true, ""},
                      ModelCase{"TrailingCrLf", std::string(kImageModel) + "\r\n", "", true, ""},
                      ModelCase{"AnotherModel", "QZ" + std::string(kImageModel), "9.9", false,
                                "QZ" + std::string(kImageModel)},
                      ModelCase{"AnotherModelWithControls", "Z\x1b[2J\x07", "9.9", false,
                                "Z\\e[2J\\x07"},
                      ModelCase{"NoModel", "", "1.1", false, ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(FlashModel, JsonNamesBothModels) {
    sim::Options options;
    options.model = "ZZZ9";
    options.version = "9.9";
    auto device = startDevice(options);
    Flash flash({"--port", device->portPath(), "--json"});
    EXPECT_EQ(flash.wait(), static_cast<int>(ExitCode::OtherModel)) << flash.err();
    std::vector<Json> lines;
    ASSERT_NO_THROW(lines = jsonLines(flash.out())) << flash.out();
    ASSERT_EQ(lines.size(), 3u) << flash.out();
    EXPECT_EQ(lines[1]["event"], "identified");
    EXPECT_EQ(lines[1]["model"], "ZZZ9");
    EXPECT_EQ(lines[1]["image_model"], kImageModel);
    EXPECT_EQ(lines[1]["image_version"], kImageVersion);
    const Json& result = lines.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["exit_code"], 8);
    EXPECT_EQ(result["outcome"], "other-model");
    EXPECT_EQ(result["verdict"], "failed");
    EXPECT_EQ(result["device_model"], "ZZZ9");
    EXPECT_EQ(result["image_model"], kImageModel);
    EXPECT_EQ(flash.err(), "");
    EXPECT_EQ(device->summary().versRequests, 1);
}

// --identify-only writes nothing and so refuses nothing: it names a device of any model.
TEST(FlashModel, IdentifyOnlyNamesADeviceOfAnyModel) {
    sim::Options options;
    options.model = "ZZZ9";
    auto device = startDevice(options);
    Flash flash({"--port", device->portPath(), "--identify-only"});
    EXPECT_EQ(flash.wait(), 0) << flash.err();
    EXPECT_TRUE(contains(flash.out(), "Устройство: ZZZ9")) << flash.out();
}

// ---- failures: exit code, message, and nothing sent after the failure -----------------------

using test::FailureCase;

class FlashFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FlashFailure, ExitsWithItsCodeAndSendsNothingMore) {
    const auto& c = GetParam();
    sim::Options options;
    options.fault = c.fault;
    options.faultPage = c.faultPage;
    options.pause = c.pause;
    auto device = startDevice(options);
    // A device that answers at all answers "VERS" within milliseconds.
    Flash flash({"--port", device->portPath(), "--reply-timeout", "0.5"});
    EXPECT_EQ(flash.wait(15s), static_cast<int>(c.code)) << flash.out() << flash.err();
    EXPECT_TRUE(contains(flash.err(), c.message)) << flash.err();
    // The split answer's second half (or anything late) comes after the port was closed.
    std::this_thread::sleep_for(300ms);
    const auto summary = device->summary();
    EXPECT_EQ(summary.bytesReceived, c.bytesAtTheDevice) << summary.line();
    EXPECT_EQ(device->received(), imageBytes().substr(0, c.bytesAtTheDevice));
    EXPECT_FALSE(summary.puskReceived);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashFailure, ::testing::ValuesIn(test::failureCases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(FlashProgram, AnUnrecognisedReplyIsNoDevice) {
    sim::Options options;
    options.fault = sim::Fault::GarbageReply;
    auto device = startDevice(options);
    Flash text({"--port", device->portPath(), "--reply-timeout", "0.3"});
    EXPECT_EQ(text.wait(), static_cast<int>(ExitCode::NoDevice));
    EXPECT_TRUE(contains(text.err(), kNotFound + "\n")) << text.err();
    EXPECT_TRUE(contains(text.err(), "the reply \"я\\x00ZҐ \\x13\\x11\\r\\n\" names none"))
        << text.err();
    device.reset();

    device = startDevice(options);
    Flash json({"--port", device->portPath(), "--json", "--reply-timeout", "0.3"});
    EXPECT_EQ(json.wait(), static_cast<int>(ExitCode::NoDevice));
    const auto lines = jsonLines(json.out());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1]["event"], "not_recognised");
    EXPECT_EQ(lines[1]["reply_hex"], "FF005AA52013110D0A");
    EXPECT_EQ(lines.back()["outcome"], "no-device");
    EXPECT_EQ(lines.back()["exit_code"], static_cast<int>(ExitCode::NoDevice));
    EXPECT_EQ(device->received(), "");
}

// ---- ports that do not open ------------------------------------------------------------------

TEST(FlashProgram, PortsThatDoNotOpenSayWhyAndWhatToDo) {
    auto device = startDevice();
    // Another program holds the device's port.
    const int holder = ::open(device->portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    struct Case {
        std::string port;
        std::string reason;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"/dev/qv-no-such-port-" + std::to_string(::getpid()), "error: no serial port", "--list"},
        {"ttyUSB0", "is not a serial port name", "/dev/ttyUSB0"},
        // The hint fits the port: no USB adapter's grabbers for a pseudo-terminal.
        {device->portPath(), "is held by another program", "this pseudo-terminal open"},
        {"/dev/null", "/dev/null is not a serial port", "/dev/ttyUSB0"},
    };
    for (const auto& c : cases) {
        // Only identifying: a build with the placeholder image would not try to open a port
        // that is no pseudo-terminal in order to write it.
        Flash flash({"--port", c.port, "--identify-only"});
        EXPECT_EQ(flash.wait(), static_cast<int>(ExitCode::PortNotOpened)) << c.port;
        EXPECT_TRUE(contains(flash.err(), c.reason)) << flash.err();
        EXPECT_TRUE(contains(flash.err(), "hint: ")) << flash.err();
        EXPECT_TRUE(contains(flash.err(), c.hint)) << flash.err();
        EXPECT_EQ(flash.out(), "");
    }
    ::close(holder);
    EXPECT_EQ(device->summary().versRequests, 0);
}

// ---- signals ---------------------------------------------------------------------------------

struct SignalCase {
    const char* name;
    int signal;
    sim::Options device;
    std::string waitFor;  // on standard output, before the signal
    // Before the signal: the image bytes the device must have taken; when the device stops
    // reading after them, the flasher is then waiting in a write for a line that takes nothing.
    std::optional<std::size_t> bytesBefore = std::nullopt;
};

// Ctrl+C ends a run at once whatever the line does: well within one write's own deadline
// (1.1 s for a byte), which is all a flasher that waits for the line would need to fail this.
constexpr auto kInterruptBound = 1s;

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FlashSignal, ClosesThePortAndExitsInterrupted) {
    const auto& c = GetParam();
    auto device = startDevice(c.device);
    const auto before = test::LineSettings::of(device->portPath());
    Flash flash({"--port", device->portPath()});
    ASSERT_TRUE(
        flash.waitForOutput([&c](const std::string& out) { return contains(out, c.waitFor); }, 10s))
        << flash.out() << flash.err();
    if (c.bytesBefore) {
        ASSERT_TRUE(device->waitReceived(*c.bytesBefore, 10s));
        // The line stops once the device has answered what it took. With that answer out and
        // every thread of the flasher asleep, its next write waits for room.
        const std::size_t answers = *c.bytesBefore / kPage;
        ASSERT_TRUE(test::waitUntil([&] {
            return device->answersWritten().size() >= answers && test::processAsleep(flash.pid());
        }));
    }
    flash.signal(c.signal);
    const auto signalled = std::chrono::steady_clock::now();
    // Its own exit code, not a death by SIGINT (which a shell shows as the same 130).
    EXPECT_EQ(flash.wait(10s), static_cast<int>(ExitCode::Interrupted)) << flash.err();
    EXPECT_EQ(flash.killedBy(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, kInterruptBound);
    EXPECT_TRUE(contains(flash.err(), "interrupted: the port was closed")) << flash.err();
    EXPECT_FALSE(device->summary().puskReceived);
    if (c.bytesBefore) {
        // Once the line takes bytes again, nothing sent after the signal arrives.
        std::this_thread::sleep_for(c.device.pause + 500ms);
        EXPECT_EQ(device->summary().bytesReceived, *c.bytesBefore) << device->summary().line();
    }
    // The line as it was, and the port free again for the next program.
    EXPECT_EQ(test::LineSettings::of(device->portPath()), before);
    const int again = ::open(device->portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
}

sim::Options pacedDevice() {
    sim::Options options;
    options.paced = true;
    return options;
}

sim::Options silentDevice() {
    sim::Options options;
    options.fault = sim::Fault::NoReply;
    return options;
}

// A device that stops reading once page `page` is answered (0: once "VERS" is), for 2 s.
sim::Options stallingDevice(int page) {
    sim::Options options;
    options.fault = sim::Fault::StopReading;
    options.faultPage = page;
    options.pause = 2s;
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashSignal,
    ::testing::Values(SignalCase{"InterruptDuringUpload", SIGINT, pacedDevice(), "Writing"},
                      SignalCase{"TerminateDuringUpload", SIGTERM, pacedDevice(), "Writing"},
                      // Ctrl+\ in the terminal: no core, the line put back.
                      SignalCase{"QuitDuringUpload", SIGQUIT, pacedDevice(), "Writing"},
                      SignalCase{"TerminateWhileIdentifying", SIGTERM, silentDevice(),
                                 "asking the device"},
                      // The first page is written on the main thread, which then waits on the line.
                      SignalCase{"InterruptWhileTheFirstPageWaitsForTheLine", SIGINT,
                                 stallingDevice(0), "Writing", 0},
                      SignalCase{"TerminateWhileTheFirstPageWaitsForTheLine", SIGTERM,
                                 stallingDevice(0), "Writing", 0},
                      // A later page is written on the reader thread.
                      SignalCase{"InterruptWhileALaterPageWaitsForTheLine", SIGINT,
                                 stallingDevice(1), "Writing", kPage}),
    [](const auto& test) { return std::string(test.param.name); });

// A signal the flasher was started with ignored (a background job's SIGINT and SIGQUIT, nohup's
// SIGHUP) stays ignored: sent while a page's answer is late, it changes nothing and the upload
// ends whole.
class FlashIgnoredSignal : public ::testing::TestWithParam<int> {};

TEST_P(FlashIgnoredSignal, StaysIgnored) {
    const int sig = GetParam();
    sim::Options options;
    options.fault = sim::Fault::LateAnswer;
    options.faultPage = 2;
    options.pause = 1500ms;
    auto device = startDevice(options);
    auto flash = Flash::ignoring({sig}, {"--port", device->portPath()});
    ASSERT_TRUE(device->waitReceived(2 * kPage, 20s)) << flash.err();
    flash.signal(sig);
    EXPECT_EQ(flash.wait(60s), 0) << flash.err();
    EXPECT_EQ(flash.killedBy(), std::nullopt);
    ASSERT_TRUE(device->waitDone(5s));
    EXPECT_TRUE(device->summary().complete()) << device->summary().line();
}

INSTANTIATE_TEST_SUITE_P(Signals, FlashIgnoredSignal, ::testing::Values(SIGINT, SIGQUIT, SIGHUP),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

// ---- listing, usage, trace -------------------------------------------------------------------

TEST(FlashProgram, ListShowsAPortNamedInTheExtraPorts) {
    auto device = startDevice();
    const std::string env = "QUORVALINDA_EXTRA_PORTS=" + device->portPath();
    Flash text({"--list"}, {env});
    EXPECT_EQ(text.wait(), 0);
    EXPECT_TRUE(contains("\n" + text.out(), "\n" + device->portPath() + "\n")) << text.out();

    Flash json({"--list", "--json"}, {env});
    EXPECT_EQ(json.wait(), 0);
    bool found = false;
    for (const auto& line : jsonLines(json.out())) {
        EXPECT_EQ(line["event"], "port");
        found = found || line["name"] == device->portPath();
    }
    EXPECT_TRUE(found) << json.out();
}

// --list --trace tells of each UUCP lock file that the listing does not count. One that another
// user left for the port, naming a process of root's (pid 1), hides nothing.
TEST(FlashProgram, ListTraceTellsOfALockFileThatDoesNotCount) {
    namespace fs = std::filesystem;
    if (!fs::is_directory("/var/lock") || ::geteuid() != 0)
        GTEST_SKIP() << "needs the system's lock folder, and root to give a file another owner";
    auto device = startDevice();
    const std::string port = device->portPath();
    const std::string lockFile = "/var/lock/LCK.." + port.substr(port.rfind('/') + 1);
    // Gone before the device's terminal is (no other program can have its number meanwhile).
    struct Removed {
        std::string path;
        ~Removed() { fs::remove(path); }
    } removed{lockFile};
    std::ofstream(lockFile) << "         1\n";
    ASSERT_EQ(::chown(lockFile.c_str(), 4321, 4321), 0);
    const std::string env = "QUORVALINDA_EXTRA_PORTS=" + port;

    Flash traced({"--list", "--trace"}, {env});
    EXPECT_EQ(traced.wait(), 0) << traced.err();
    EXPECT_TRUE(contains("\n" + traced.out(), "\n" + port + "\n")) << traced.out();
    EXPECT_TRUE(contains(traced.err(), "trace: lock file " + lockFile +
                                           " ignored: process 1 runs as user 0, the file "
                                           "belongs to user 4321\n"))
        << traced.err();

    Flash plain({"--list"}, {env});
    EXPECT_EQ(plain.wait(), 0) << plain.err();
    EXPECT_TRUE(contains("\n" + plain.out(), "\n" + port + "\n")) << plain.out();
    EXPECT_FALSE(contains(plain.err(), "trace:")) << plain.err();
}

TEST(FlashProgram, BadUsageExitsWithTheUsageCode) {
    const std::vector<std::vector<std::string>> cases = {
        {},         {"--list", "--port", "/dev/ttyUSB0"}, {"--identify-only"}, {"--no-such-option"},
        {"--port"},
    };
    for (const auto& args : cases) {
        Flash flash(args);
        EXPECT_EQ(flash.wait(), static_cast<int>(ExitCode::Usage)) << flash.err();
        EXPECT_FALSE(flash.err().empty());
    }
}

TEST(FlashProgram, HelpListsEveryExitCode) {
    Flash flash({"--help"});
    EXPECT_EQ(flash.wait(), 0);
    for (const auto& info : exitCodes()) {
        const std::string line = std::to_string(static_cast<int>(info.code)) + "  ";
        EXPECT_TRUE(contains(flash.out(), line + std::string(info.meaning))) << flash.out();
    }
}

TEST(FlashProgram, TraceShowsBothDirectionsInHexAndText) {
    auto device = startDevice();
    Flash flash({"--port", device->portPath(), "--identify-only", "--trace"});
    ASSERT_EQ(flash.wait(), 0) << flash.err();
    EXPECT_TRUE(contains(flash.err(), "TX  56 45 52 53 ")) << flash.err();
    EXPECT_TRUE(contains(flash.err(), "|VERS|"));
    EXPECT_TRUE(contains(flash.err(), "RX  51 55 4F 52 56 41 4C 49 4E 44 41 20 4B 56 44 35"));
    EXPECT_TRUE(contains(flash.err(), "|QUORVALINDA KVD5|"));
}

// The line as the driver reads it back, before the first byte: a pseudo-terminal keeps the
// exact rate and has no low-latency mode at all.
TEST(FlashProgram, TraceTellsTheLineAsTheDriverReadsItBack) {
    auto device = startDevice();
    Flash flash({"--port", device->portPath(), "--identify-only", "--trace"});
    ASSERT_EQ(flash.wait(), 0) << flash.err();
    const std::string line = "line as the driver reads it back: 38462 bit/s, low latency off\n";
    const auto at = flash.err().find(line);
    ASSERT_NE(at, std::string::npos) << flash.err();
    EXPECT_LT(at, flash.err().find("TX  56 45 52 53 ")) << flash.err();
}

// ---- the flasher in this process, with the upload's ticks given by hand ---------------------

// Records what the flasher reports, for a test thread to wait on.
class Recorder final {
  public:
    void operator()(const Event& e) {
        if (const auto* wire = std::get_if<event::Wire>(&e); wire && wire->direction == '>') {
            std::lock_guard lock(mutex_);
            written_ += wire->bytes;
            changed_.notify_all();
        }
        if (const auto* failed = std::get_if<event::Failed>(&e)) {
            {
                std::lock_guard lock(mutex_);
                failures_.push_back(failed->failure);
                changed_.notify_all();
            }
            // Reporting a failure may take its time (a slow terminal): the flasher must not go
            // on meanwhile.
            std::this_thread::sleep_for(failedDelay);
        }
    }
    // The options that raise what the recorder keeps.
    static FlashOptions options() {
        FlashOptions options;
        options.wire = true;
        return options;
    }
    std::chrono::milliseconds failedDelay{0};

    // Waits until `count` bytes have been written in all.
    bool waitWritten(std::size_t count) {
        std::unique_lock lock(mutex_);
        return test::waitUntil(
            changed_, lock, [&] { return written_.size() >= count; }, 10s);
    }
    std::string written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::size_t failures() {
        std::lock_guard lock(mutex_);
        return failures_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string written_;
    std::vector<UploadFailure> failures_;
};

// A flasher whose run goes on on a thread of its own while the test gives the ticks. Leaving the
// scope interrupts a run that has not ended, as Ctrl+C would.
struct HandTickedRun {
    explicit HandTickedRun(const std::string& port) {
        auto owned = std::make_unique<test::ManualTicks>();
        ticks = owned.get();
        FlashOptions options = Recorder::options();
        options.interruption = &interruption;
        flasher = std::make_unique<Flasher>(std::ref(recorder), options, std::move(owned));
        result = std::async(std::launch::async, [this, port] { return flasher->run(port); });
    }
    ~HandTickedRun() {
        interruption.raise();
        if (result.valid()) result.wait();
        flasher.reset();
    }

    Interruption interruption;
    Recorder recorder;
    test::ManualTicks* ticks = nullptr;
    std::unique_ptr<Flasher> flasher;
    std::future<FlashResult> result;
};

constexpr std::size_t kVersBytes = 4;

TEST(Flasher, SilenceFailsOnTheThirdTickAfterTheLastAnswer) {
    sim::Options options;
    options.fault = sim::Fault::SilentFrom;
    options.faultPage = 2;
    auto device = startDevice(options);
    HandTickedRun run(device->portPath());
    ASSERT_TRUE(run.recorder.waitWritten(kVersBytes + 2 * kPage));
    ASSERT_TRUE(device->waitReceived(2 * kPage, 10s));
    run.ticks->tick(2);
    EXPECT_EQ(run.result.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(run.recorder.failures(), 0u);
    run.ticks->tick();
    ASSERT_EQ(run.result.wait_for(10s), std::future_status::ready);
    const FlashResult result = run.result.get();
    EXPECT_EQ(result.code, ExitCode::UploadFailed);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, FailureKind::TimeOut);
    EXPECT_EQ(result.failure->pagesAcknowledged, 1);
    EXPECT_EQ(device->received(), imageBytes().substr(0, 2 * kPage));
}

// A line that goes away (the device hangs up, the adapter is pulled) fails the upload without
// waiting for the time-out: no tick is ever given here.
TEST(Flasher, AHangUpFailsAtOnceWithoutATick) {
    for (const int page : {1, 2, 5}) {
        SCOPED_TRACE(page);
        sim::Options options;
        options.fault = sim::Fault::HangUp;
        options.faultPage = page;
        auto device = startDevice(options);
        HandTickedRun run(device->portPath());
        ASSERT_EQ(run.result.wait_for(10s), std::future_status::ready);
        const FlashResult result = run.result.get();
        EXPECT_EQ(result.code, ExitCode::UploadFailed);
        ASSERT_TRUE(result.failure);
        EXPECT_EQ(result.failure->kind, FailureKind::LineGone);
        EXPECT_EQ(result.failure->pagesAcknowledged, page - 1);
        EXPECT_EQ(device->received(), imageBytes().substr(0, page * kPage));
    }
}

TEST(Flasher, AnAnswerAfterTheTimeOutSendsNothingMore) {
    sim::Options options;
    options.fault = sim::Fault::LateAnswer;
    options.faultPage = 2;
    options.pause = 300ms;
    auto device = startDevice(options);
    HandTickedRun run(device->portPath());
    ASSERT_TRUE(run.recorder.waitWritten(kVersBytes + 2 * kPage));
    ASSERT_TRUE(device->waitReceived(2 * kPage, 10s));
    // The late answer comes while the failure is still being reported, before the port closes.
    run.recorder.failedDelay = 600ms;
    run.ticks->tick(3);
    ASSERT_EQ(run.result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.result.get().code, ExitCode::UploadFailed);
    // The flasher lives on after the run: the answer must not lead to page 3 then either.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(run.recorder.written().size(), kVersBytes + 2 * kPage);
    EXPECT_EQ(device->received(), imageBytes().substr(0, 2 * kPage));
}

TEST(Flasher, ALateAnswerBeforeTheThirdTickKeepsTheUploadGoing) {
    sim::Options options;
    options.fault = sim::Fault::LateAnswer;
    options.faultPage = 2;
    options.pause = 300ms;
    auto device = startDevice(options);
    HandTickedRun run(device->portPath());
    ASSERT_TRUE(run.recorder.waitWritten(kVersBytes + 2 * kPage));
    run.ticks->tick(2);
    ASSERT_EQ(run.result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(run.result.get().code, ExitCode::Success);
    EXPECT_EQ(run.recorder.failures(), 0u);
    EXPECT_TRUE(device->waitDone(5s));
    EXPECT_TRUE(device->summary().complete());
}

// A far end of our own on a raw pseudo-terminal: answers "VERS", then sends a stray line ending
// while the flasher is about to begin the upload. The stray piece is nobody's answer: the upload
// judges only what comes after it started, so it is the wrong answer to the first page that
// fails it, after that page went out whole.
TEST(Flasher, APieceBetweenTheReplyAndTheUploadIsNoAnswer) {
    test::FarEnd far;
    const std::string port = far.path();

    std::string received;
    std::thread device([&] {
        received = far.read(4, 3s);
        if (received != "VERS") return;
        far.write("QUORVALINDA KVD5 1.1");
        std::this_thread::sleep_for(150ms);  // well past the reply's quiet gap
        far.write("\r\n");
        received += far.read(kPage, 5s);
        far.write("??");  // the first page's answer, wrong
        // Whatever else comes, until the flasher has closed the port.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            received += far.readAnything(20ms);
            if (far.hungUp(0ms)) break;
        }
    });

    // Holds the upload back until the stray piece has come: a piece after the reply.
    class SlowStart final {
      public:
        void operator()(const Event& e) {
            if (std::holds_alternative<event::UploadStarted>(e)) {
                std::unique_lock lock(mutex);
                const bool came = test::waitUntil(
                    changed, lock, [this] { return pieces >= 2; }, 5s);
                EXPECT_TRUE(came) << "no piece came after the reply";
            }
            const auto* wire = std::get_if<event::Wire>(&e);
            if (wire && wire->direction == '<') {
                {
                    std::lock_guard lock(mutex);
                    ++pieces;
                }
                changed.notify_all();
            }
            if (wire && wire->direction == '>') {
                std::lock_guard lock(mutex);
                written += wire->bytes;
            }
        }
        std::mutex mutex;
        std::condition_variable changed;
        int pieces = 0;
        std::string written;
    } observer;
    FlashResult result;
    {
        Flasher flasher(std::ref(observer), Recorder::options());
        result = flasher.run(port);
        device.join();
    }
    EXPECT_EQ(result.code, ExitCode::UploadFailed);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->answerHex, "3F3F");
    // "VERS", the first page, and nothing after the failure.
    const std::string expected = "VERS" + imageBytes().substr(0, kPage);
    EXPECT_EQ(observer.written, expected);
    EXPECT_EQ(received, expected);
}

// A device that goes away right after its final answer (a USB device that resets): "PUSK" finds
// no line, and the device, which holds the whole image, is not reported written.
TEST(Flasher, ADeviceGoneRightAfterItsFinalAnswerIsNotStarted) {
    test::FarEnd far(test::FarEnd::Hold::Line);
    std::vector<std::uint8_t> image(kPage);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto owned = std::make_unique<test::ManualTicks>();
    test::ManualTicks* ticks = owned.get();
    Recorder recorder;
    Flasher flasher(std::ref(recorder), Recorder::options(), std::move(owned), image);
    auto run = std::async(std::launch::async, [&] { return flasher.run(far.path()); });

    ASSERT_EQ(far.read(4, 5s), "VERS");
    far.write("QUORVALINDA KVD5 1.1");
    ASSERT_EQ(far.read(kPage, 5s), std::string(image.begin(), image.end()));
    // The line takes nothing from the final answer on; once the answer has been judged (the
    // ticks stop right before "PUSK" goes out), the device is gone.
    ASSERT_EQ(::tcflow(far.slave(), TCOOFF), 0);
    const std::uint16_t crc = crc16Modbus(image);
    far.write(std::string{static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF), 'F', 'Z'});
    ASSERT_TRUE(test::waitUntil([&] { return !ticks->running(); }, 10s));
    far.hangUp();

    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const FlashResult result = run.get();
    EXPECT_EQ(result.code, ExitCode::NotStarted);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, FailureKind::NotStarted);
    EXPECT_EQ(result.failure->startBytesTaken, 0u);
    EXPECT_EQ(result.failure->startBytes, 4u);
    EXPECT_TRUE(result.finalAnswerHex.empty());
    EXPECT_EQ(recorder.written(), "VERS" + std::string(image.begin(), image.end()));
}

// However the reply comes (an echo first, cut inside its first word, through adapters that hold
// bytes up to 40 ms), every run identifies the device, with nothing of the echo in its words.
class FlasherReply : public ::testing::TestWithParam<test::ReplyCase> {};

TEST_P(FlasherReply, IdentifiesTheDeviceOnEveryRun) {
    const test::ReplyCase& c = GetParam();
    auto device = startDevice(c.device());
    int identified = 0;
    for (int i = 0; i < c.runs; ++i) {
        const PortEvents quiet;
        FlashOptions options;
        options.identifyOnly = true;
        Flasher flasher(quiet, options);
        const FlashResult result = flasher.run(device->portPath());
        if (result.code == ExitCode::Success && result.device &&
            result.device->word == "QUORVALINDA" && result.device->model == "KVD5" &&
            result.device->version == "1.1" && result.unrecognisedReplies == 0)
            ++identified;
    }
    EXPECT_EQ(identified, c.runs) << "identified on " << identified << " of " << c.runs << " runs";
    EXPECT_EQ(device->summary().versRequests, c.runs);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlasherReply, ::testing::ValuesIn(test::replyCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// A stray CR LF after the reply, past its quiet gap, and the upload begun at once: the line
// ending is in no word of the device, and is discarded before the first page.
TEST(Flasher, AStrayLineEndAfterTheReplyIsDiscardedBeforeTheFirstPage) {
    for (const auto stray : {60ms, 100ms, 200ms}) {
        SCOPED_TRACE(stray.count());
        std::vector<std::uint8_t> image(4 * kPage);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>((i * 37 + i / 256) & 0xFF);
        sim::Options options;
        options.pages = 4;
        options.expected = image;
        options.strayLineEnd = stray;
        auto device = startDevice(options);
        const PortEvents quiet;
        Flasher flasher(quiet, FlashOptions{}, std::make_unique<TickTimer>(), image);
        const FlashResult result = flasher.run(device->portPath());
        EXPECT_EQ(result.code, ExitCode::Success);
        ASSERT_TRUE(result.device);
        EXPECT_EQ(result.device->version, "1.1");
        EXPECT_EQ(result.device->deviceText.find_first_of("\r\n"), std::string::npos);
        ASSERT_TRUE(device->waitDone(5s));
        EXPECT_TRUE(device->summary().complete()) << device->summary().line();
    }
}

// A device that keeps talking after its reply: no page goes out, and the run ends as no device
// with a text of its own, after the longest wait for a quiet line.
TEST(Flasher, ALineThatNeverGoesQuietIsNoDeviceAndGetsNoPage) {
    sim::Options options;
    options.fault = sim::Fault::Chatter;
    options.pause = 80ms;
    auto device = startDevice(options);
    const PortEvents quiet;
    Flasher flasher(quiet);
    const FlashResult result = flasher.run(device->portPath());
    EXPECT_EQ(result.code, ExitCode::NoDevice);
    EXPECT_TRUE(result.lineNotQuiet);
    ASSERT_TRUE(result.device);
    EXPECT_EQ(result.device->model, "KVD5");
    EXPECT_EQ(device->summary().bytesReceived, 0u);
    const Diagnosis d = diagnose(PortOutcome{.result = result, .verdict = PortVerdict::Failed});
    EXPECT_TRUE(contains(d.message, "no quiet line")) << d.message;
    ASSERT_NE(d.fact("line_quiet"), nullptr);
    EXPECT_EQ(*d.fact("line_quiet"), FactValue(false));
}

// A reply that names no device, in two arrivals 40 ms apart (an echo, then the rest): the
// error quotes all of it, not its last part.
TEST(Flasher, ANotFoundErrorQuotesTheWholeReply) {
    sim::Options options;
    options.fault = sim::Fault::GarbageReply;
    options.echo = 40ms;
    auto device = startDevice(options);
    const PortEvents quiet;
    FlashOptions flash;
    flash.identifyTimeout = 2500ms;
    Flasher flasher(quiet, flash);
    const FlashResult result = flasher.run(device->portPath());
    EXPECT_EQ(result.code, ExitCode::NoDevice);
    EXPECT_EQ(result.unrecognisedReplies, 1);
    EXPECT_EQ(result.lastUnrecognised, "VERS" + std::string(sim::kGarbageReply));
}

// ---- texts from untrusted bytes --------------------------------------------------------------

TEST(FlashTexts, DisplayTextEscapesControlsAndConvertsLetters) {
    const struct {
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"abc", "abc"},
        {"\x1b[31m", "\\e[31m"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\r\n\t\x7f", "\\r\\n\\t\\x7F"},
        {"back\\slash", "back\\\\slash"},
        {"\xC0\xFF\xA8", "АяЁ"},
        {"\x9B", "\xE2\x80\xBA"},  // 0x9B is a letter-like sign in Windows-1251, not CSI
    };
    for (const auto& c : cases)
        EXPECT_EQ(displayText(c.bytes), c.shown) << c.bytes;
}

TEST(FlashTexts, EscapeControlsKeepsUtf8AndEscapesTheRest) {
    EXPECT_EQ(escapeControls("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(escapeControls("Порт"), "Порт");
    EXPECT_EQ(escapeControls("a\x1b"
                             "b"),
              "a\\eb");
    EXPECT_EQ(escapeControls("\xC2\x9B"
                             "2J"),
              "\\u009B2J");                               // C1 CSI
    EXPECT_EQ(escapeControls("\xFF\xC3"), "\\xFF\\xC3");  // not UTF-8
}

// --list: what the system tells about a port, its device texts as plain text; in --json every
// field, null where unknown.
TEST(FlashTexts, PortListingShowsTheAdapterAndTheStableNames) {
    PortDescription adapter;
    adapter.name = "/dev/ttyUSB0";
    adapter.manufacturer = "FTDI";
    adapter.product = "FT232R\x1b[2J";
    adapter.serialNumber = "A50285BI";
    adapter.location = "1-1.4";
    adapter.stableNames = {"/dev/serial/by-id/usb-FTDI-if00", "/dev/serial/by-path/pci-0:4"};
    EXPECT_EQ(portListing(adapter),
              "/dev/ttyUSB0\n"
              "  FTDI FT232R\\e[2J, serial number A50285BI, USB path 1-1.4\n"
              "  /dev/serial/by-id/usb-FTDI-if00\n"
              "  /dev/serial/by-path/pci-0:4\n");
    PortDescription bare;
    bare.name = "/dev/pts/3";
    EXPECT_EQ(portListing(bare), "/dev/pts/3\n");

    const std::vector<std::string> lines = {jsonPortLine(adapter), jsonPortLine(bare)};
    for (const auto& line : lines)
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    const Json first = Json::parse(lines[0]);
    EXPECT_EQ(first["name"], "/dev/ttyUSB0");
    EXPECT_EQ(first["product"], "FT232R\x1b[2J");
    EXPECT_EQ(first["serial_number"], "A50285BI");
    EXPECT_EQ(first["usb_path"], "1-1.4");
    EXPECT_EQ(first["stable_names"], Json(adapter.stableNames));
    const Json second = Json::parse(lines[1]);
    EXPECT_TRUE(second["manufacturer"].is_null());
    EXPECT_TRUE(second["usb_path"].is_null());
    EXPECT_EQ(second["stable_names"], Json::array());
}

TEST(FlashTexts, FailureDescriptionsNameThePageAndTheAnswer) {
    UploadFailure mismatch{FailureKind::Mismatch, "12340D", 4, "ABCD"};
    EXPECT_EQ(describeFailure(mismatch),
              "wrong answer to page 5 of 1016: got 12 34 0D, expected AB CD");
    UploadFailure last{FailureKind::Mismatch, "", 1015, "ABCD"};
    EXPECT_EQ(describeFailure(last),
              "wrong answer to page 1016 of 1016: got an empty answer, expected AB CD 46 5A");
    UploadFailure silence{FailureKind::TimeOut, "", 0, "FFFF"};
    EXPECT_TRUE(contains(describeFailure(silence), "no answer to page 1 of 1016 for 3 s"));
}

// A time-out names what came of the answer: nothing, or part of it.
TEST(FlashTexts, ATimeOutSaysHowManyAnswerBytesCame) {
    const std::vector<std::tuple<std::size_t, std::size_t, std::int32_t, std::string>> cases = {
        {0, 2, 4, "the device stopped answering: no answer to page 5 of 1016 for 3 s"},
        {1, 2, 4,
         "the device stopped answering: 1 of 2 answer bytes to page 5 of 1016 came "
         "within 3 s"},
        {3, 4, 1015,
         "the device stopped answering: 3 of 4 answer bytes to page 1016 of 1016 "
         "came within 3 s"},
    };
    for (const auto& [received, expected, acknowledged, text] : cases) {
        UploadFailure silence{FailureKind::TimeOut, "", acknowledged, "FFFF"};
        silence.answerBytesReceived = received;
        silence.answerBytesExpected = expected;
        EXPECT_TRUE(contains(describeFailure(silence), text)) << describeFailure(silence);
    }
}

TEST(FlashTexts, NotStartedSaysWhatHeldTheStartCommand) {
    UploadFailure refused{FailureKind::NotStarted, "12344658", 1015, "1234"};
    refused.startBytes = 4;
    refused.startBytesTaken = 2;
    EXPECT_TRUE(contains(describeFailure(refused), "the system took 2 of its 4 bytes"))
        << describeFailure(refused);
    refused.startBytesTaken = 4;
    EXPECT_TRUE(
        contains(describeFailure(refused), "the port's output queue did not empty within 201 ms"))
        << describeFailure(refused);
}

TEST(FlashTexts, TraceLineShowsHexAndPrintableText) {
    EXPECT_EQ(traceLine(0.25, '>', "VERS\r"),
              " +0.250000 s  TX  56 45 52 53 0D                                   |VERS.|");
    EXPECT_EQ(traceLine(std::nullopt, '<', "\xFF"),
              "              RX  FF                                               |.|");
}

// ---- numbers on the command line --------------------------------------------------------------

// A number of seconds outside the range, or no finite number at all, is bad usage; "nan" would
// pass a range check. The rows that are accepted run against a device that never answers.
TEST(FlashProgram, ReplyTimeoutMustBeAFiniteNumberInRange) {
    struct Case {
        std::string value;
        ExitCode code;
    };
    const std::vector<Case> cases = {
        {"nan", ExitCode::Usage},   {"NaN", ExitCode::Usage},     {"-nan", ExitCode::Usage},
        {"inf", ExitCode::Usage},   {"-inf", ExitCode::Usage},    {"infinity", ExitCode::Usage},
        {"1e999", ExitCode::Usage}, {"0.04", ExitCode::Usage},    {"600.5", ExitCode::Usage},
        {"three", ExitCode::Usage}, {"0.05", ExitCode::NoDevice}, {"0.3", ExitCode::NoDevice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        sim::Options options;
        options.fault = sim::Fault::NoReply;
        auto device = startDevice(options);
        Flash flash({"--port", device->portPath(), "--reply-timeout=" + c.value});
        EXPECT_EQ(flash.wait(), static_cast<int>(c.code)) << flash.err();
        if (c.code == ExitCode::Usage) {
            EXPECT_TRUE(contains(flash.err(), "--reply-timeout")) << flash.err();
            EXPECT_EQ(device->summary().versRequests, 0) << "nothing is opened on bad usage";
        } else {
            EXPECT_TRUE(contains(flash.err(), "no reply within " + c.value + " s")) << flash.err();
        }
    }
}

// ---- how much of the device's bytes one event or line carries -------------------------------

// Every line of a text is at most `limit` bytes long.
::testing::AssertionResult linesAtMost(const std::string& text, std::size_t limit) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > limit)
            return ::testing::AssertionFailure()
                   << "a line of " << line.size() << " bytes: " << line.substr(0, 200) << "...";
    }
    return ::testing::AssertionSuccess();
}

// "… (N bytes)" in a text: N, or 0 when it is not there.
std::size_t countShown(const std::string& text) {
    const std::string mark = "… (";
    const auto at = text.find(mark);
    if (at == std::string::npos) return 0;
    return std::stoul(text.substr(at + mark.size()));
}

// 1 MB of noise instead of the answer to page 1 (the simulated device's noise fault): one line
// on stderr and one failed event, each with the first bytes and the count.
TEST(FlashProgram, ANoisyAnswerIsShownByItsFirstBytes) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        sim::Options options;
        options.fault = sim::Fault::Noise;
        options.faultPage = 1;
        auto device = startDevice(options);
        std::vector<std::string> args = {"--port", device->portPath()};
        if (json) args.push_back("--json");
        Flash flash(args);
        EXPECT_EQ(flash.wait(), static_cast<int>(ExitCode::UploadFailed)) << flash.err();
        EXPECT_TRUE(linesAtMost(flash.out(), 1024));
        EXPECT_TRUE(linesAtMost(flash.err(), 1024));
        if (!json) {
            EXPECT_TRUE(contains(flash.err(), "wrong answer to page 1 of 1016: got "))
                << flash.err();
            EXPECT_GT(countShown(flash.err()), kShownBytes) << flash.err();
            continue;
        }
        bool failed = false;
        for (const auto& line : jsonLines(flash.out())) {
            if (line["event"] != "failed") continue;
            failed = true;
            EXPECT_EQ(line["answer_hex"].get<std::string>().size(), 2 * kShownBytes);
            EXPECT_GT(line["answer_bytes"].get<std::size_t>(), kShownBytes);
            EXPECT_EQ(line["truncated"], true);
            EXPECT_GT(countShown(line["message"].get<std::string>()), kShownBytes);
        }
        EXPECT_TRUE(failed) << flash.out();
    }
}

// 1 MB of noise as the reply to "VERS", from a far end of the test's own on a raw
// pseudo-terminal: every not_recognised event and the closing line carry the first bytes and
// the count, and the counts add up to everything that came.
TEST(FlashProgram, ANoisyReplyIsShownByItsFirstBytes) {
    constexpr std::size_t kNoise = 1 << 20;
    std::string noise(kNoise, '\0');
    std::uint32_t state = 0x12345678u;
    for (auto& byte : noise) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        termios raw{};
        ASSERT_EQ(::tcgetattr(master, &raw), 0);
        ::cfmakeraw(&raw);
        ASSERT_EQ(::tcsetattr(master, TCSANOW, &raw), 0);
        const std::string port = ::ptsname(master);
        std::thread device([&] {
            std::string got;
            while (got.size() < 4) {
                pollfd fd{master, POLLIN, 0};
                if (::poll(&fd, 1, 5000) <= 0 || !(fd.revents & POLLIN)) return;
                char buffer[16];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0) return;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            for (std::size_t at = 0; at < noise.size();) {
                const ssize_t n = ::write(master, noise.data() + at, noise.size() - at);
                if (n <= 0) return;
                at += static_cast<std::size_t>(n);
            }
        });
        std::vector<std::string> args = {"--port", port, "--reply-timeout", "3"};
        if (json) args.push_back("--json");
        Flash flash(args);
        EXPECT_EQ(flash.wait(), static_cast<int>(ExitCode::NoDevice)) << flash.err();
        device.join();
        ::close(master);
        EXPECT_TRUE(linesAtMost(flash.out(), 1024));
        EXPECT_TRUE(linesAtMost(flash.err(), 1024));
        if (!json) {
            EXPECT_TRUE(contains(flash.err(), "names none")) << flash.err();
            EXPECT_GT(countShown(flash.err()), kShownBytes) << flash.err();
            continue;
        }
        std::size_t events = 0;
        std::size_t bytes = 0;
        const auto all = jsonLines(flash.out());
        for (const auto& line : all) {
            if (line["event"] != "not_recognised") continue;
            ++events;
            const auto size = line["reply_bytes"].get<std::size_t>();
            bytes += size;
            EXPECT_EQ(line["truncated"], size > kShownBytes);
            EXPECT_EQ(line["reply_hex"].get<std::string>().size(), 2 * std::min(size, kShownBytes));
        }
        EXPECT_GT(events, 0u);
        EXPECT_EQ(bytes, kNoise) << "every byte that came is counted";
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back()["unrecognised_replies"], events);
        EXPECT_EQ(all.back()["last_reply_truncated"],
                  all.back()["last_reply_bytes"].get<std::size_t>() > kShownBytes);
        EXPECT_LE(all.back()["last_reply_hex"].get<std::string>().size(), 2 * kShownBytes);
    }
}

TEST(FlashTexts, LongDeviceBytesAreShownByTheirFirstBytesAndTheirCount) {
    EXPECT_EQ(displayExcerpt("abc"), "abc");
    EXPECT_EQ(displayExcerpt(std::string(64, 'x')), std::string(64, 'x'));
    EXPECT_EQ(displayExcerpt(std::string(65, 'x')), std::string(64, 'x') + "… (65 bytes)");
    EXPECT_EQ(displayExcerpt(std::string(70, '\x1b'), 2), "\\e\\e… (70 bytes)");
    std::string hex;
    for (int i = 0; i < 100; ++i)
        hex += "A5";
    UploadFailure noisy{FailureKind::Mismatch, hex, 0, "FFFF"};
    std::string shown;
    for (int i = 0; i < 64; ++i)
        shown += i == 0 ? "A5" : " A5";
    EXPECT_EQ(describeFailure(noisy),
              "wrong answer to page 1 of 1016: got " + shown + "… (100 bytes), expected FF FF");
}

}  // namespace
}  // namespace qv::flash
