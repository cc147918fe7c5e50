// The program itself, driven by real input under Xvfb: the port chosen with the keyboard,
// "Записать" and "OK" clicked with the mouse, against quorvalinda-devsim. Every wait is bounded
// and every process started here is ended here.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"
#include "support/line_settings.h"
#include "support/process.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::test::Process;
using Output = qv::test::Process::Output;

// Runs a short command to its end (bounded) and gives its output, or nothing when it failed.
// env: NAME=VALUE entries that replace the test's own.
std::optional<std::string> run(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
    Process child({.argv = argv, .env = env, .err = Output::into(STDERR_FILENO), .ownGroup = true});
    if (child.wait(20s) != 0) return std::nullopt;
    return child.out();
}

bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs(path);
    for (std::size_t begin = 0; begin <= dirs.size();) {
        const auto end = std::min(dirs.find(':', begin), dirs.size());
        const std::string candidate = dirs.substr(begin, end - begin) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        begin = end + 1;
    }
    return false;
}

// A display of its own: "DISPLAY=:N", or empty when no server came up. scripts/lib/xvfb starts
// the server (again when another server starting at the same moment took its number) and
// names the display once it answers; the server goes with the script's process group.
std::string startDisplay(std::optional<Process>& xvfb) {
    xvfb.emplace(Process::Options{
        .argv = {QV_XVFB_SCRIPT}, .err = Output::into(STDERR_FILENO), .ownGroup = true});
    const auto display = xvfb->readLine(120s);
    if (!display || display->empty()) return {};
    return "DISPLAY=" + *display;
}

TEST(AppUnderXvfb, AnUploadWithRealInputEndsWithExitCodeZero) {
    for (const char* tool : {"Xvfb", "xdotool"})
        ASSERT_TRUE(onPath(tool)) << tool << " is missing: scripts/deps installs it";

    std::optional<Process> xvfb;
    const std::string display = startDisplay(xvfb);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    const std::vector<std::string> xenv = {display};

    Process devsim({.argv = {QV_DEVSIM, "--timeout", "240"},
                    .err = Output::into(STDERR_FILENO),
                    .ownGroup = true});
    const std::string port = devsim.readLine(20s).value_or("");
    ASSERT_EQ(port.rfind("/dev/", 0), 0u) << "quorvalinda-devsim gave no port: " << port;

    Process window({.argv = {QV_BOOTLOADER},
                    .env = {display, "QUORVALINDA_EXTRA_PORTS=" + port, "QT_QPA_PLATFORM=xcb"},
                    .out = Output::discarded(),
                    .err = Output::into(STDERR_FILENO),
                    .ownGroup = true});

    // The window, once it is mapped.
    std::string id;
    qv::test::waitUntil(
        [&] {
            if (const auto found = run(
                    {"xdotool", "search", "--onlyvisible", "--name", "^Quorvalinda bootloader$"},
                    xenv))
                id = found->substr(0, found->find('\n'));
            return !id.empty();
        },
        30s, 200ms);
    ASSERT_FALSE(id.empty()) << "the window did not appear";
    ASSERT_TRUE(window.running());

    const auto clickAt = [&](int x, int y) {
        return run({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y),
                    "click", "1"},
                   xenv)
            .has_value();
    };
    // The port with the keyboard: into the list's edit field, open the list, take its last
    // entry (the simulated device's port is listed after the system's own).
    ASSERT_TRUE(run({"xdotool", "windowfocus", "--sync", id}, xenv));
    ASSERT_TRUE(clickAt(40, 22));
    ASSERT_TRUE(run({"xdotool", "key", "--delay", "150", "alt+Down", "End", "Return"}, xenv));

    // "Записать": clicked until the upload has run. The button takes a click only once the
    // device is found; during the upload the window takes none.
    std::optional<int> devsimCode;
    for (const auto until = Clock::now() + 200s; !devsimCode && Clock::now() < until;) {
        ASSERT_TRUE(clickAt(47, 65));
        devsimCode = devsim.wait(1s);
    }
    ASSERT_TRUE(devsimCode.has_value()) << "the upload did not end";
    const std::string summary = devsim.rest(2s);
    EXPECT_EQ(*devsimCode, 0) << summary;
    EXPECT_NE(summary.find("upload complete"), std::string::npos) << summary;

    // "OK" on the success screen ends the program.
    std::optional<int> windowCode;
    for (const auto until = Clock::now() + 30s; !windowCode && Clock::now() < until;) {
        clickAt(247, 75);
        windowCode = window.wait(1s);
    }
    ASSERT_TRUE(windowCode.has_value()) << "the window did not close";
    EXPECT_EQ(*windowCode, 0);
}

// ---- the command line: only "/ih" and "--version" mean anything ------------------------------

struct ArgumentsCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;  // set, on top of an environment without any display
    int code;
    bool version;  // the two version lines on standard output, else one line on standard error
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) {
    *os << c.name;
}

class AppProgramWithoutADisplay : public ::testing::TestWithParam<ArgumentsCase> {};

// No display, or one that cannot be reached: one line on standard error and exit code 1, not an
// abort, whatever the arguments; "--version" needs no display at all. Toolkit options on the
// command line change nothing (before, "-platform offscreen" opened a window nobody sees and
// "-platform bogus" aborted with 134).
TEST_P(AppProgramWithoutADisplay, SaysSoInOneLine) {
    const auto& c = GetParam();
    std::vector<std::string> argv = {QV_BOOTLOADER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process program(argv, c.env, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    const auto code = program.wait(20s);
    ASSERT_TRUE(code.has_value()) << "still running: it opened a window somewhere";
    EXPECT_EQ(*code, c.code) << program.err();
    if (c.version) {
        EXPECT_EQ(program.out().rfind("quorvalinda-bootloader 1.0\nfirmware image: ", 0), 0u)
            << program.out();
        EXPECT_EQ(std::count(program.out().begin(), program.out().end(), '\n'), 2);
        EXPECT_EQ(program.err(), "");
        return;
    }
    EXPECT_EQ(program.out(), "");
    EXPECT_EQ(program.err().rfind("quorvalinda-bootloader: no display to show the window on (", 0),
              0u)
        << program.err();
    EXPECT_EQ(std::count(program.err().begin(), program.err().end(), '\n'), 1) << program.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppProgramWithoutADisplay,
    ::testing::Values(
        ArgumentsCase{"NoArguments", {}, {}, 1, false}, ArgumentsCase{"Ih", {"/ih"}, {}, 1, false},
        ArgumentsCase{"PlatformOffscreen", {"-platform", "offscreen"}, {}, 1, false},
        ArgumentsCase{"PlatformBogus", {"-platform", "bogus"}, {}, 1, false},
        ArgumentsCase{"DisplayOption", {"-display", ":0"}, {}, 1, false},
        ArgumentsCase{"Version", {"--version"}, {}, 0, true},
        ArgumentsCase{"VersionFirst", {"--version", "-platform", "bogus"}, {}, 0, true},
        ArgumentsCase{"VersionOffscreen", {"--version"}, {"QT_QPA_PLATFORM=offscreen"}, 0, true},
        ArgumentsCase{"BogusPlatformVariable", {}, {"QT_QPA_PLATFORM=bogus"}, 1, false},
        ArgumentsCase{"UnreachableDisplay", {}, {"DISPLAY=:59999"}, 1, false},
        ArgumentsCase{"UnreachableDisplayIh", {"/ih"}, {"DISPLAY=:59999"}, 1, false}),
    [](const auto& test) { return std::string(test.param.name); });

// The window's picture as xwd gives it (its title, place and size are in the header), once two
// pictures in a row agree; empty when it does not settle.
std::string settledPicture(const std::string& id, const std::vector<std::string>& xenv) {
    std::string previous;
    std::string steady;
    qv::test::waitUntil(
        [&] {
            Process xwd({"/usr/bin/xwd", "-silent", "-id", id}, xenv);
            if (xwd.wait(10s) != 0 || xwd.out().empty()) return false;
            if (xwd.out() == previous) steady = previous;
            previous = xwd.out();
            return !steady.empty();
        },
        20s, 300ms);
    return steady;
}

// The window of the program with the given process id, once it is shown: its X id, or empty.
std::string windowOf(Process& program, const std::vector<std::string>& xenv) {
    std::string id;
    qv::test::waitUntil(
        [&] {
            if (!program.running()) return true;
            if (const auto found = run(
                    {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program.pid())},
                    xenv))
                id = found->substr(0, found->find('\n'));
            return !id.empty();
        },
        30s, 200ms);
    return id;
}

// Under a real X server: with any of the toolkit's own options the window is the same window,
// pixel for pixel, with the same title, place and size, as without arguments.
TEST(AppUnderXvfb, ToolkitOptionsOnTheCommandLineChangeNothing) {
    for (const char* tool : {"Xvfb", "xdotool", "xwd"})
        ASSERT_TRUE(onPath(tool)) << tool << " is missing: scripts/deps installs it";
    std::optional<Process> xvfb;
    const std::string display = startDisplay(xvfb);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    const std::vector<std::string> xenv = {display};

    char sheet[] = "/tmp/qv-style-XXXXXX";
    const int sheetFd = ::mkstemp(sheet);
    ASSERT_GE(sheetFd, 0);
    const std::string red = "* { background: red; color: yellow; }\n";
    ASSERT_EQ(::write(sheetFd, red.data(), red.size()), static_cast<ssize_t>(red.size()));
    ::close(sheetFd);

    // The picture of a window started with these arguments, after checking its title.
    const auto picture = [&](const std::vector<std::string>& args) -> std::string {
        std::vector<std::string> argv = {QV_BOOTLOADER};
        argv.insert(argv.end(), args.begin(), args.end());
        Process program({.argv = argv,
                         .env = {display, "QT_QPA_PLATFORM=xcb"},
                         .unset = {"WAYLAND_DISPLAY"},
                         .out = Output::discarded(),
                         .err = Output::discarded(),
                         .ownGroup = true});
        const std::string id = windowOf(program, xenv);
        if (id.empty()) {
            ADD_FAILURE() << "no window; exit code " << program.wait(0ms).value_or(-1);
            return {};
        }
        const auto name = run({"xdotool", "getwindowname", id}, xenv);
        EXPECT_EQ(name.value_or(""), "Quorvalinda bootloader\n");
        return settledPicture(id, xenv);
    };

    const std::string plain = picture({});
    ASSERT_FALSE(plain.empty());
    const std::vector<std::vector<std::string>> cases = {
        {"-platform", "bogus"},
        {"-platform", "offscreen"},
        {"-qwindowtitle", "X"},
        {"-reverse"},
        {"-qwindowgeometry", "300x60+10+10"},
        {"-geometry", "300x60+10+10"},
        {"-stylesheet", sheet},
        {"-style", "windows"},
        {"-name", "other"},
        {"/IH"},
        {"x", "/ih"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_TRUE(picture(args) == plain) << "the window differs from the one without arguments";
    }
    ::unlink(sheet);
}

// ---- signals: every way out puts the line back -----------------------------------------------

constexpr std::size_t kPage = 256;
constexpr int kInterrupted = 130;
constexpr int kNoDevice = 4;  // quorvalinda-flash: the port opened, no device answered

// The window started on the simulated device's port, the port chosen with the keyboard and
// "Записать" clicked, until the device has taken two pages. It answers page 2 only after 1.5 s
// (well within the window's 3 s), so that whatever the test does next comes while the window
// waits for that answer.
class WritingWindow {
  public:
    WritingWindow(const std::string& display, std::vector<int> ignoredAtStart)
        : xenv_{display}, device_(lateSecondAnswer()) {
        device_.start();
        before_ = qv::test::LineSettings::of(port());
        window_.emplace(Process::Options{
            .argv = {QV_BOOTLOADER},
            .env = {display, "QUORVALINDA_EXTRA_PORTS=" + port(), "QT_QPA_PLATFORM=xcb"},
            .unset = {"WAYLAND_DISPLAY"},
            .out = Output::discarded(),
            .err = Output::into(STDERR_FILENO),
            .ownGroup = true,
            .ignored = std::move(ignoredAtStart)});
    }

    // Empty once the window is writing, else what went wrong.
    std::string startWriting() {
        const std::string id = windowOf(*window_, xenv_);
        if (id.empty()) return "the window did not appear";
        const auto clickAt = [&](int x, int y) {
            return run({"xdotool", "mousemove", "--window", id, std::to_string(x),
                        std::to_string(y), "click", "1"},
                       xenv_)
                .has_value();
        };
        if (!run({"xdotool", "windowfocus", "--sync", id}, xenv_) || !clickAt(40, 22) ||
            !run({"xdotool", "key", "--delay", "150", "alt+Down", "End", "Return"}, xenv_))
            return "xdotool failed";
        // "Записать" takes a click once the device is found.
        bool writing = false;
        for (const auto until = Clock::now() + 60s; !writing && Clock::now() < until;) {
            if (!clickAt(47, 65)) return "xdotool failed";
            writing = device_.waitReceived(1, 1s);
        }
        if (!writing) return "the upload did not begin";
        if (!device_.waitReceived(2 * kPage, 10s)) return "the second page did not come";
        if (qv::test::LineSettings::of(port()) == before_) return "the window set no line";
        return {};
    }

    Process& window() { return *window_; }
    qv::sim::Device& device() { return device_; }
    std::string port() const { return device_.portPath(); }
    std::chrono::milliseconds answerPause() const { return lateSecondAnswer().pause; }

    // The line as it was before the window opened it, and the port released: the next program
    // opens it and asks the device (which answers "VERS" only once, so says nothing), where a
    // port left exclusive would be "held by another program".
    void expectTheLineBack() {
        EXPECT_EQ(qv::test::LineSettings::of(port()), before_);
        Process flash(
            {QV_FLASH_PROGRAM, "--port", port(), "--identify-only", "--reply-timeout", "0.2"});
        EXPECT_EQ(flash.wait(20s), kNoDevice) << flash.err();
    }

  private:
    static qv::sim::Options lateSecondAnswer() {
        qv::sim::Options late;
        late.fault = qv::sim::Fault::LateAnswer;
        late.faultPage = 2;
        late.pause = 1500ms;
        return late;
    }

    const std::vector<std::string> xenv_;
    qv::sim::Device device_;
    qv::test::LineSettings before_;
    std::optional<Process> window_;  // last: ended before the device goes
};

// What the window does with a signal that comes while it writes.
enum class Reaction {
    Ends,       // stops sending, puts the line back, releases the port, exits with 130
    CarriesOn,  // the upload ends whole on the window's own screen
};

struct SignalCase {
    const char* name;
    int signal;
    std::vector<int> ignoredAtStart;  // as a shell's background job starts
    Reaction reaction;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class AppSignal : public ::testing::TestWithParam<SignalCase> {
  protected:
    // One display for every case.
    static void SetUpTestSuite() { display_ = startDisplay(xvfb_); }
    static void TearDownTestSuite() { xvfb_.reset(); }

    static inline std::optional<Process> xvfb_;
    static inline std::string display_;
};

TEST_P(AppSignal, WhileWriting) {
    const auto& c = GetParam();
    for (const char* tool : {"Xvfb", "xdotool"})
        ASSERT_TRUE(onPath(tool)) << tool << " is missing: scripts/deps installs it";
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    WritingWindow writing(display_, c.ignoredAtStart);
    const std::string trouble = writing.startWriting();
    ASSERT_EQ(trouble, "");
    Process& window = writing.window();
    qv::sim::Device& device = writing.device();

    window.signal(c.signal);
    if (c.reaction == Reaction::Ends) {
        // Its own exit code, not a death by the signal (which a shell shows as 128 + its number).
        EXPECT_EQ(window.wait(10s), kInterrupted);
        EXPECT_EQ(window.killedBy(), std::nullopt);
        // Nothing went out after the signal, although page 2's answer has come meanwhile.
        EXPECT_FALSE(device.waitReceived(2 * kPage + 1, writing.answerPause() + 500ms))
            << device.summary().line();
    } else {
        ASSERT_TRUE(device.waitDone(60s)) << device.summary().line();
        EXPECT_TRUE(device.summary().complete()) << device.summary().line();
        ASSERT_TRUE(window.running()) << "exit code " << window.wait(0ms).value_or(-1);
        // On the success screen the window ends as any window does on SIGTERM.
        window.signal(SIGTERM);
        EXPECT_EQ(window.wait(10s), kInterrupted);
    }
    writing.expectTheLineBack();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppSignal,
    ::testing::Values(
        // The desktop logging out, Ctrl+C and Ctrl+\ in the terminal that started the window.
        SignalCase{"Terminate", SIGTERM, {}, Reaction::Ends},
        SignalCase{"Interrupt", SIGINT, {}, Reaction::Ends},
        SignalCase{"Quit", SIGQUIT, {}, Reaction::Ends},
        // That terminal closed: the window needs none.
        SignalCase{"HangUp", SIGHUP, {}, Reaction::CarriesOn},
        // Started in the background by a shell without job control.
        SignalCase{"InterruptIgnoredAtStart", SIGINT, {SIGINT, SIGQUIT}, Reaction::CarriesOn},
        SignalCase{"QuitIgnoredAtStart", SIGQUIT, {SIGINT, SIGQUIT}, Reaction::CarriesOn}),
    [](const auto& test) { return std::string(test.param.name); });

// The X server gone while the window writes: the toolkit ends the program itself (exit code 1,
// as with no display at all), and the line is put back and the port released on the way out.
TEST(AppUnderXvfb, TheDisplayGoneWhileWritingPutsTheLineBack) {
    for (const char* tool : {"Xvfb", "xdotool"})
        ASSERT_TRUE(onPath(tool)) << tool << " is missing: scripts/deps installs it";
    std::optional<Process> xvfb;
    const std::string display = startDisplay(xvfb);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    WritingWindow writing(display, {});
    const std::string trouble = writing.startWriting();
    ASSERT_EQ(trouble, "");

    xvfb.reset();  // the script ends its server with it
    EXPECT_EQ(writing.window().wait(20s), 1);
    EXPECT_EQ(writing.window().killedBy(), std::nullopt);
    EXPECT_FALSE(writing.device().waitReceived(2 * kPage + 1, writing.answerPause() + 500ms))
        << writing.device().summary().line();
    writing.expectTheLineBack();
}

}  // namespace
