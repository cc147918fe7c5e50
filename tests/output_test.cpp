// The flasher's output never holds a device: quorvalinda-flash against simulated devices on real
// pseudo-terminals, with an output that is never read, closed early, or hung up, a terminal too
// short for its ports (under tmux), the verdict of --identify-only, and the command line's
// quirks.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "resources/resources.h"
#include "sim/sim.h"
#include "support/device.h"
#include "support/process.h"
#include "support/text.h"

namespace qv::flash {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::contains;
using test::linesOf;
using test::Process;
using test::startDevice;

// Waits until the device's run has ended ("PUSK" received) or 30 s have passed, and then
// whether the upload was complete.
bool writtenWhole(sim::Device& device) {
    return device.waitDone(30s) && device.summary().complete();
}

// The line settings of a pseudo-terminal's slave, as a program that opens it finds them.
termios lineSettings(const std::string& port) {
    termios settings{};
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << port << " cannot be opened: held exclusively?";
    if (fd >= 0) {
        EXPECT_EQ(::tcgetattr(fd, &settings), 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << port << " is still locked";
        ::close(fd);
    }
    return settings;
}

void expectSameSettings(const termios& before, const termios& after) {
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
}

// The flasher with its standard output and error on descriptors the test chose.
Process flasher(const std::vector<std::string>& args, int out, int err) {
    std::vector<std::string> argv = {QV_FLASH_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(
        {.argv = argv, .out = Process::Output::into(out), .err = Process::Output::into(err)});
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// ---- an output nobody reads -----------------------------------------------------------------

// Standard output and error in a pipe that is never read: the pipe fills within the first pages
// (--trace writes a line for every write and every answer; --json an event for each), yet the
// device is written whole, and SIGTERM then ends the run at once, the output undrained.
TEST(FlashOutput, APipeNeverReadHoldsNoDeviceAndSigtermStillEndsTheRun) {
    for (const char* mode : {"--trace", "--json"}) {
        SCOPED_TRACE(mode);
        auto device = startDevice();
        const termios before = lineSettings(device->portPath());
        Pipe pipe;
        Process flash = flasher({"--port", device->portPath(), mode}, pipe.write, pipe.write);
        pipe.closeWrite();
        EXPECT_TRUE(writtenWhole(*device)) << device->summary().line();
        // Everything is told, but nothing can be written: the run waits for its output, as
        // programs in a pipe do.
        EXPECT_TRUE(flash.running());
        flash.signal(SIGTERM);
        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(flash.wait(10s), static_cast<int>(ExitCode::Interrupted));
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 500ms);
        expectSameSettings(before, lineSettings(device->portPath()));
    }
}

// `| head -1`: the reader takes one line and goes. The device is written whole all the same, the
// line settings are put back and the port is free for the next program.
TEST(FlashOutput, AReaderThatGoesEarlyLeavesTheDeviceWrittenAndThePortAsItWas) {
    auto device = startDevice();
    const termios before = lineSettings(device->portPath());
    Pipe out;
    Pipe err;
    Process flash = flasher({"--port", device->portPath()}, out.write, err.write);
    out.closeWrite();
    err.closeWrite();
    std::string first;
    char c = 0;
    while (::read(out.read, &c, 1) == 1 && c != '\n')
        first.push_back(c);
    EXPECT_TRUE(contains(first, "opened")) << first;
    out.closeRead();
    EXPECT_EQ(flash.wait(30s), 0);
    const auto summary = device->summary();
    EXPECT_TRUE(summary.complete()) << summary.line();
    expectSameSettings(before, lineSettings(device->portPath()));
}

// ---- a terminal that goes away --------------------------------------------------------------

// SIGHUP in the middle of an upload: the upload goes on to its end, and the exit code says
// that the run was cut short.
TEST(FlashOutput, AHangUpMidUploadFinishesTheDeviceAndSaysSo) {
    auto device = startDevice();
    const termios before = lineSettings(device->portPath());
    Process flash({QV_FLASH_PROGRAM, "--port", device->portPath()});
    ASSERT_TRUE(device->waitReceived(16 * UploadSequencer::kPageSize, 10s));
    ASSERT_FALSE(device->summary().complete()) << "the upload ended before the hang-up";
    flash.signal(SIGHUP);
    // Its own exit code, not a death by SIGHUP (which a shell shows as the same 129).
    EXPECT_EQ(flash.wait(30s), static_cast<int>(ExitCode::HungUp)) << flash.err();
    EXPECT_EQ(flash.killedBy(), std::nullopt);
    const auto summary = device->summary();
    EXPECT_TRUE(summary.complete()) << summary.line();
    EXPECT_TRUE(contains(flash.out(), "Done:")) << flash.out();
    expectSameSettings(before, lineSettings(device->portPath()));
}

// ---- more ports than rows -------------------------------------------------------------------

// tmux, with a server of its own for the test, ended with it.
class Tmux {
  public:
    Tmux() : socket_("qv-output-test-" + std::to_string(::getpid())) {}
    ~Tmux() { run({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // What a command to this server wrote: its output, then its errors.
    std::string run(const std::vector<std::string>& command) const {
        std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), command.begin(), command.end());
        Process tmux(argv);
        tmux.wait(10s);
        return tmux.out() + tmux.err();
    }

  private:
    std::string socket_;
};

bool haveTmux() {
    try {
        return Process({"tmux", "-V"}).wait(10s) == 0;
    } catch (const std::runtime_error&) {
        return false;  // not found on PATH
    }
}

// 30 ports in a 24-row terminal: the live lines stay within the screen, so that no port's line
// is ever copied into the scrollback; what is not shown is counted on the summary line.
TEST(FlashOutput, ThirtyPortsInATwentyFourRowTerminalScrollNothing) {
    if (!haveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)";
    constexpr int kPorts = 30;
    Process devsim({QV_DEVSIM_PROGRAM, "--count", std::to_string(kPorts), "--timeout", "120"});
    std::vector<std::string> ports;
    std::string command = "exec sh -c '" + std::string(QV_FLASH_PROGRAM);
    for (int i = 0; i < kPorts; ++i) {
        ports.push_back(devsim.readLine(10s).value_or(""));
        ASSERT_TRUE(ports.back().starts_with("/dev/")) << devsim.err();
        command += " --port " + ports.back();
    }
    command += "; echo EXIT=$?; sleep 600'";
    Tmux tmux;
    tmux.run({"new-session", "-d", "-x", "100", "-y", "24", "-s", "board", command});
    std::string screen;
    int largestHistory = 0;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!contains(screen, "EXIT=") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        // Until the summary, the scrollback stays empty. The size is read before the screen: a
        // screen without the summary proves that the size was read before the summary came.
        const int history =
            std::atoi(tmux.run({"display", "-p", "-t", "board", "#{history_size}"}).c_str());
        screen = tmux.run({"capture-pane", "-p", "-t", "board"});
        if (!contains(screen, "Summary:")) largestHistory = std::max(largestHistory, history);
    }
    ASSERT_TRUE(contains(screen, "EXIT=0")) << screen;
    EXPECT_EQ(largestHistory, 0);
    EXPECT_TRUE(contains(screen, "30 written")) << screen;
    // The whole pane, scrollback included: each port's line once at most.
    const std::string all = tmux.run({"capture-pane", "-p", "-S", "-", "-t", "board"});
    for (const auto& port : ports) {
        const std::regex row("(^|\\n)" + port + " +KVD5");
        const auto count = std::distance(std::sregex_iterator(all.begin(), all.end(), row),
                                         std::sregex_iterator());
        EXPECT_LE(count, 1) << port << "\n" << all;
    }
    EXPECT_TRUE(contains(all, "30 ports: ")) << all;
}

// ---- verdicts -------------------------------------------------------------------------------

// Identifying writes nothing, and says so: "identified", never "written".
TEST(FlashOutput, IdentifyOnlyOverTwoPortsReportsIdentified) {
    auto first = startDevice();
    auto second = startDevice();
    const std::vector<std::string> args = {QV_FLASH_PROGRAM, "--port",           first->portPath(),
                                           "--port",         second->portPath(), "--identify-only"};
    {
        auto json = args;
        json.push_back("--json");
        Process run(json);
        ASSERT_EQ(run.wait(20s), 0) << run.err();
        int results = 0;
        for (const auto& line : linesOf(run.out())) {
            const Json event = Json::parse(line);
            if (event["event"] == "result") {
                ++results;
                EXPECT_EQ(event["verdict"], "identified") << line;
            }
            if (event["event"] == "summary") {
                EXPECT_EQ(event["identified"], 2) << line;
                EXPECT_EQ(event["written"], 0) << line;
            }
        }
        EXPECT_EQ(results, 2) << run.out();
    }
    {
        Process run(args);
        ASSERT_EQ(run.wait(20s), 0) << run.err();
        EXPECT_TRUE(contains(run.out(), "Summary: 2 identified, 0 failed, 0 skipped")) << run.out();
        EXPECT_FALSE(contains(run.out(), "written in")) << run.out();
        EXPECT_FALSE(contains(run.out(), " written,")) << run.out();
    }
    EXPECT_EQ(first->summary().bytesReceived, 0u);
    EXPECT_EQ(second->summary().bytesReceived, 0u);
}

// ---- the command line -----------------------------------------------------------------------

// Each --port takes one value, an option is never a port name, a name that breaks the port-name
// rules is a bad name whatever image the build carries, and numbers out of range are refused
// with bounds a person can read. The device is never asked anything on a bad command line.
TEST(FlashOutput, ArgumentQuirks) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // PORT stands for the device's port
        ExitCode code;
        std::string error;  // part of standard error
    };
    const std::vector<Case> cases = {
        {"PortTakesOneValue", {"--port", "PORT", "PORT"}, ExitCode::Usage, "unexpected arguments"},
        {"OptionIsNoPortName", {"--port", "--json"}, ExitCode::Usage, "--json"},
        {"ShortOptionIsNoPortName", {"-p", "--identify-only"}, ExitCode::Usage, "--identify-only"},
        {"PortWithoutValue", {"--port", "PORT", "--port"}, ExitCode::Usage, "--port"},
        {"EmptyName", {"--port", ""}, ExitCode::PortNotOpened, "is not a serial port name"},
        {"RelativeName",
         {"--port", "ttyUSB0"},
         ExitCode::PortNotOpened,
         "is not a serial port name"},
        {"CountZero", {"--wait", "--count", "0"}, ExitCode::Usage, "from 1 to 1000000"},
        {"CountHuge",
         {"--wait", "--count", "99999999999999999999"},
         ExitCode::Usage,
         "from 1 to 1000000"},
        {"TimeoutHuge",
         {"--port", "PORT", "--reply-timeout", "1e300"},
         ExitCode::Usage,
         "from 0.05 to 600"},
        {"ListWithPort", {"--list", "--port", "PORT"}, ExitCode::Usage, "--list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = startDevice();
        std::vector<std::string> argv = {QV_FLASH_PROGRAM};
        for (const auto& arg : c.args)
            argv.push_back(arg == "PORT" ? device->portPath() : arg);
        Process run(argv);
        EXPECT_EQ(run.wait(20s), static_cast<int>(c.code)) << run.err();
        EXPECT_TRUE(contains(run.err(), c.error)) << run.err();
        // No bound written as a number of hundreds of digits.
        EXPECT_FALSE(std::regex_search(run.err(), std::regex("[0-9]{25}"))) << run.err();
        EXPECT_EQ(device->summary().versRequests, 0);
    }
}

}  // namespace
}  // namespace qv::flash
