// The Windows programs against simulated devices: a Linux program that CTest runs from the
// Windows build, which names the programs and the emulator (wine). The devices run here, on
// pseudo-terminals that wine shows as COM ports (scripts/lib/wine-ports maps them); the flasher's
// cases are the Linux flasher's, and its --json output is parsed, not searched.
//   windows_flash_test --launcher WINE --flasher FLASH.EXE --image IMAGE --arch x64|x86
//       --ports-script scripts/lib/wine-ports --placeholder FLASH.EXE [--window-test EXE]
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"
#include "support/flash_cases.h"
#include "support/open_watch.h"
#include "support/process.h"
#include "support/text.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
constexpr std::size_t kPage = 256;
const std::string kDeviceText = "Устройство: KVD5   Текущая версия ПО: 1.1";

// What the Windows build gives the run.
struct Programs {
    std::string launcher;       // the emulator the flasher runs under (wine); empty: none
    std::string flasher;        // quorvalinda-flash.exe with the test image
    std::string placeholder;    // the same program built with the placeholder image
    std::string windowTest;     // app_win32_device_test.exe; may be empty
    std::string consoleScreen;  // console_screen.exe; may be empty
    std::string arch;
    std::string portsScript;
    std::vector<std::uint8_t> image;
};

// A simulated device on the COM port `com`.
struct ComDevice {
    ComDevice(std::string name, sim::Options options) : com(std::move(name)), device(options) {
        device.start();
    }
    std::string com;
    sim::Device device;
};

// Every device of the run, started before any case and mapped to its COM port at once (the
// mapping restarts wine's server, which a case may not do under a running program).
struct Devices {
    std::map<std::string, std::unique_ptr<ComDevice>> byName;
    int nextCom = 5;

    ComDevice& add(const std::string& name, sim::Options options) {
        auto d = std::make_unique<ComDevice>("COM" + std::to_string(nextCom++), std::move(options));
        return *(byName[name] = std::move(d));
    }
    ComDevice& operator[](const std::string& name) { return *byName.at(name); }
};

// The program under the launcher, with Windows line ends taken out of what it prints.
struct Run {
    // `env`: NAME=VALUE entries; the locale's variables that it does not name are removed, so
    // that the machine's own settings cannot choose the language (English, without any).
    Run(const Programs& s, const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {})
        : process(argvOf(s, program, args), env, {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {}
    static std::vector<std::string> argvOf(const Programs& s, const std::string& program,
                                           const std::vector<std::string>& args) {
        std::vector<std::string> argv;
        if (!s.launcher.empty()) argv.push_back(s.launcher);
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    static std::string withoutCarriageReturns(std::string text) {
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }
    std::optional<int> wait(std::chrono::milliseconds deadline = 60s) {
        return process.wait(deadline);
    }
    std::string out() const { return withoutCarriageReturns(process.out()); }
    std::string err() const { return withoutCarriageReturns(process.err()); }
    // The --json lines, each parsed.
    std::vector<Json> json() const {
        std::vector<Json> lines;
        for (const auto& line : test::linesOf(out()))
            if (!line.empty()) lines.push_back(Json::parse(line));
        return lines;
    }
    // The next --json line that satisfies `wanted`, within `deadline`.
    bool awaitJson(const std::function<bool(const Json&)>& wanted,
                   std::chrono::milliseconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            const auto line = process.readLine(left);
            if (!line) return false;  // the deadline, or the end of the output
            const Json j = Json::parse(withoutCarriageReturns(*line), nullptr, false);
            if (!j.is_discarded() && wanted(j)) return true;
        }
    }
    test::Process process;
};

// The event of the given kind, or null.
Json eventOf(const std::vector<Json>& lines, const std::string& event) {
    for (const auto& line : lines)
        if (line.value("event", "") == event) return line;
    return nullptr;
}

std::string imagePrefix(const Programs& s, std::size_t bytes) {
    return std::string(s.image.begin(), s.image.begin() + static_cast<std::ptrdiff_t>(bytes));
}

class Case : public ::testing::Test {
  public:
    Case(const Programs& setup, Devices& devices,
         std::function<void(const Programs&, Devices&)> body)
        : setup_(setup), devices_(devices), body_(std::move(body)) {}
    void TestBody() override { body_(setup_, devices_); }

  private:
    const Programs& setup_;
    Devices& devices_;
    std::function<void(const Programs&, Devices&)> body_;
};

void failure(const Programs& s, Devices& devices, const test::FailureCase& c) {
    ComDevice& d = devices[c.name];
    Run run(s, s.flasher, {"--port", d.com, "--reply-timeout", "0.5", "--json"});
    const auto code = run.wait(30s);
    ASSERT_TRUE(code.has_value()) << "the flasher did not end";
    EXPECT_EQ(*code, static_cast<int>(c.code)) << run.out() << run.err();
    std::vector<Json> lines;
    ASSERT_NO_THROW(lines = run.json()) << run.out();
    const Json failed = eventOf(lines, "failed");
    if (c.reason.empty()) {
        EXPECT_TRUE(failed.is_null()) << failed;
    } else {
        ASSERT_FALSE(failed.is_null()) << run.out();
        EXPECT_EQ(failed["port"], d.com);
        EXPECT_EQ(failed["reason"], c.reason);
        EXPECT_EQ(failed["page"], c.page);
    }
    EXPECT_EQ(eventOf(lines, "result")["exit_code"], static_cast<int>(c.code));
    // Nothing goes out after the failure (a late half of an answer comes after the close).
    std::this_thread::sleep_for(300ms);
    const auto summary = d.device.summary();
    EXPECT_EQ(summary.bytesReceived, c.bytesAtTheDevice) << summary.line();
    EXPECT_EQ(d.device.received(), imagePrefix(s, c.bytesAtTheDevice));
    EXPECT_FALSE(summary.puskReceived);
}

void list(const Programs& s, Devices& devices) {
    Run run(s, s.flasher, {"--list"});
    ASSERT_EQ(run.wait(), 0) << run.err();
    const auto lines = test::linesOf(run.out());
    for (const auto& [name, d] : devices.byName)
        EXPECT_NE(std::find(lines.begin(), lines.end(), d->com), lines.end())
            << d->com << " (" << name << ") is not listed:\n"
            << run.out();
}

// Names that are no port on Windows, and a port that does not exist: nothing is opened.
void names(const Programs& s, Devices&) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"COM256", "bad-name"}, {"COM1000", "bad-name"}, {"CNCA0", "bad-name"},
        {"COM0", "bad-name"},   {"COM99", "not-found"},
    };
    for (const auto& [port, error] : cases) {
        SCOPED_TRACE(port);
        Run run(s, s.flasher, {"--port", port, "--json"});
        EXPECT_EQ(run.wait(), 3) << run.err();
        std::vector<Json> lines;
        ASSERT_NO_THROW(lines = run.json()) << run.out();
        const Json result = eventOf(lines, "result");
        ASSERT_FALSE(result.is_null()) << run.out();
        EXPECT_EQ(result["error"], error) << result;
    }
}

// The device's path form of a COM port identifies as its name does; a build with the
// placeholder image refuses to write, before it opens the port.
void identifyAndPlaceholder(const Programs& s, Devices& devices) {
    ComDevice& d = devices["identify"];
    Run identify(s, s.placeholder, {"--port", "\\\\.\\" + d.com, "--identify-only"});
    ASSERT_EQ(identify.wait(), 0) << identify.err();
    EXPECT_TRUE(test::contains(identify.out(), kDeviceText)) << identify.out();
    EXPECT_EQ(d.device.summary().versRequests, 1);
    Run version(s, s.placeholder, {"--version"});
    ASSERT_EQ(version.wait(), 0);
    ASSERT_TRUE(test::contains(version.out(), "firmware image: the placeholder")) << version.out();
    Run refused(s, s.placeholder, {"--port", d.com});
    EXPECT_EQ(refused.wait(), 6) << refused.err();
    EXPECT_TRUE(test::contains(refused.err(), "placeholder firmware image")) << refused.err();
    EXPECT_EQ(d.device.summary().versRequests, 1) << "the refusal comes before the port opens";
    EXPECT_EQ(d.device.received(), "");
}

// Ctrl+C (wine hands SIGINT to the console's handlers) while the device is silent after page 2.
void interrupt(const Programs& s, Devices& devices) {
    ComDevice& d = devices["interrupt"];
    Run run(s, s.flasher, {"--port", d.com, "--json"});
    ASSERT_TRUE(run.awaitJson(
        [](const Json& j) {
            return j.value("event", "") == "progress" && j.value("pages_acknowledged", 0) == 1;
        },
        60s))
        << run.out() << run.err();
    ASSERT_TRUE(d.device.waitReceived(2 * kPage, 30s));
    run.process.signal(SIGINT);
    EXPECT_EQ(run.wait(30s), 130) << run.err();
    d.device.stop();
    EXPECT_EQ(d.device.summary().bytesReceived, 2 * kPage);
    EXPECT_FALSE(d.device.summary().puskReceived);
}

// Whole uploads through a USB adapter's 16 ms latency timer: the flasher's, and the window's
// beside it (with its wrong CRC and hang-up) when the window's test program is given.
void wholeUploads(const Programs& s, Devices& devices) {
    ComDevice& flash = devices["upload"];
    std::optional<Run> window;
    if (!s.windowTest.empty())
        window.emplace(s, s.windowTest,
                       std::vector<std::string>{"--upload", devices["window-upload"].com,
                                                "--wrong-crc", devices["window-wrong-crc"].com,
                                                "--hang-up", devices["window-hang-up"].com});
    Run run(s, s.flasher, {"--port", flash.com, "--identify-only"});
    ASSERT_EQ(run.wait(), 0) << run.err();
    Run upload(s, s.flasher, {"--port", flash.com, "--json"});
    EXPECT_EQ(upload.wait(600s), 0) << upload.err();
    std::vector<Json> lines;
    ASSERT_NO_THROW(lines = upload.json()) << upload.out();
    const Json finished = eventOf(lines, "finished");
    ASSERT_FALSE(finished.is_null()) << upload.out();
    std::printf("the flasher's upload under wine: %.3f s\n", finished["seconds"].get<double>());
    ASSERT_TRUE(flash.device.waitDone(30s));
    EXPECT_TRUE(flash.device.summary().complete()) << flash.device.summary().line();
    EXPECT_EQ(flash.device.summary().versRequests, 2);
    if (!window) return;
    EXPECT_EQ(window->wait(600s), 0) << window->out() << window->err();
    ComDevice& w = devices["window-upload"];
    ASSERT_TRUE(w.device.waitDone(30s));
    EXPECT_TRUE(w.device.summary().complete()) << w.device.summary().line();
    for (const char* name : {"window-wrong-crc", "window-hang-up"})
        EXPECT_FALSE(devices[name].device.summary().puskReceived) << name;
}

// --wait looks for COM ports without opening them: once a device has been identified, the
// flasher waits for more, looking again four times a second, and the device's pseudo-terminal
// sees no open meanwhile.
void waitWithoutOpening(const Programs& s, Devices& devices) {
    ComDevice& d = devices["wait"];
    // More devices than there are: it never has enough, and looks on until it is interrupted.
    const std::string count = std::to_string(devices.byName.size() + 1);
    Run run(s, s.flasher,
            {"--wait", "--count", count, "--identify-only", "--json", "--reply-timeout", "0.5"});
    ASSERT_TRUE(run.awaitJson(
        [&](const Json& j) { return j.value("event", "") == "result" && j["port"] == d.com; }, 60s))
        << run.out() << run.err();
    // Its own open came before its result; closing is no open.
    test::OpenWatch watch(d.device.portPath());
    EXPECT_FALSE(watch.opened(3s)) << "the flasher opened " << d.com << " while it waited";
    run.process.signal(SIGINT);
    EXPECT_EQ(run.wait(30s), 0) << run.err();
}

// A Russian user, as Windows tells the program (the UI language, which wine takes from LANG) or
// as LANGUAGE overrides it, gets the flasher's texts from the Russian catalogue: help, an error
// opening a port, a failed and a finished upload. LANGUAGE=en overrides a Russian UI language.
struct LanguageCase {
    const char* name;
    std::vector<std::string> env;
    bool russian;
};

void russian(const Programs& s, Devices& devices) {
    const std::vector<LanguageCase> cases = {
        {"UI language", {"LANG=ru_RU.UTF-8"}, true},
        {"LANGUAGE over an English UI", {"LANG=C", "LANGUAGE=ru"}, true},
        {"LANGUAGE over a Russian UI", {"LANG=ru_RU.UTF-8", "LANGUAGE=en"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Run help(s, s.flasher, {"--help"}, c.env);
        ASSERT_EQ(help.wait(), 0) << help.err();
        EXPECT_EQ(test::contains(help.out(), "Коды выхода:"), c.russian) << help.out();
        EXPECT_EQ(test::contains(help.out(), "Exit codes:"), !c.russian) << help.out();
        EXPECT_EQ(test::contains(help.out(), "Показать эту справку и выйти"), c.russian);
        Run absent(s, s.flasher, {"--port", "COM99"}, c.env);
        EXPECT_EQ(absent.wait(), 3) << absent.err();
        EXPECT_EQ(test::contains(absent.err(), "ошибка: нет последовательного порта COM99"),
                  c.russian)
            << absent.err();
        EXPECT_EQ(test::contains(absent.err(), "error: no serial port COM99"), !c.russian)
            << absent.err();
    }
    const std::vector<std::string> ru = {"LANG=ru_RU.UTF-8"};
    ComDevice& wrong = devices["ru-wrong-crc"];
    Run failed(s, s.flasher, {"--port", wrong.com}, ru);
    EXPECT_EQ(failed.wait(120s), 5) << failed.err();
    EXPECT_TRUE(test::contains(failed.out(), "Устройство: KVD5   Текущая версия ПО: 1.1"))
        << failed.out();
    EXPECT_TRUE(test::contains(failed.err(), "ошибка: неверный ответ на страницу 3 из 1016"))
        << failed.err();
    EXPECT_TRUE(test::contains(failed.err(), "совет: прошивка устройства неполна")) << failed.err();
    ComDevice& good = devices["ru-upload"];
    Run written(s, s.flasher, {"--port", good.com}, ru);
    EXPECT_EQ(written.wait(600s), 0) << written.err();
    EXPECT_TRUE(test::contains(written.out(), "Записываю прошивку: 1016 страниц, 260096 байт."))
        << written.out();
    EXPECT_TRUE(test::contains(written.out(), "; устройству велено запустить прошивку."))
        << written.out();
    ASSERT_TRUE(good.device.waitDone(30s));
    EXPECT_TRUE(good.device.summary().complete()) << good.device.summary().line();
}

// A path of this system as a program under wine names it (drive Z: is the root).
std::string winePath(const std::string& path) {
    std::string text = "Z:" + path;
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// A whole upload on a console, read back from the console's screen buffer as a person sees it:
// the device's Cyrillic line, the progress line at its end and the verdict, and no escape
// sequence among the characters.
void consoleScreen(const Programs& s, Devices& devices) {
    if (s.consoleScreen.empty()) GTEST_SKIP() << "no console_screen program given";
    ComDevice& d = devices["console"];
    Run run(s, s.consoleScreen, {winePath(s.flasher), "--port", d.com});
    EXPECT_EQ(run.wait(600s), 0) << run.out() << run.err();
    const std::string screen = run.out();
    EXPECT_TRUE(test::contains(screen, kDeviceText)) << screen;
    EXPECT_TRUE(test::contains(screen, "1016/1016 pages 100%")) << screen;
    EXPECT_TRUE(test::contains(screen, "Done:")) << screen;
    EXPECT_FALSE(test::contains(screen, "\x1b")) << screen;
    EXPECT_FALSE(test::contains(screen, "[K")) << screen;
    EXPECT_FALSE(test::contains(screen, "[J")) << screen;
    // The progress line was redrawn in place: it shows once.
    std::size_t bars = 0;
    for (const auto& line : test::linesOf(screen))
        bars += test::contains(line, " pages ");
    EXPECT_EQ(bars, 1u) << screen;
    ASSERT_TRUE(d.device.waitDone(30s));
    EXPECT_TRUE(d.device.summary().complete()) << d.device.summary().line();
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    using namespace qv;
    ::testing::InitGoogleTest(&argc, argv);
    Programs programs;
    std::map<std::string, std::string*> options = {
        {"--launcher", &programs.launcher},
        {"--flasher", &programs.flasher},
        {"--placeholder", &programs.placeholder},
        {"--window-test", &programs.windowTest},
        {"--console-screen", &programs.consoleScreen},
        {"--arch", &programs.arch},
        {"--ports-script", &programs.portsScript},
    };
    std::string imagePath;
    options["--image"] = &imagePath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const auto found = options.find(argv[i]);
        if (found == options.end()) {
            std::fprintf(stderr, "windows_flash_test: unknown option %s\n", argv[i]);
            return 2;
        }
        *found->second = argv[i + 1];
    }
    programs.image = readFile(imagePath);
    if (programs.flasher.empty() || programs.placeholder.empty() || programs.arch.empty() ||
        programs.portsScript.empty() || programs.image.size() != 1016 * kPage) {
        std::fprintf(stderr,
                     "usage: windows_flash_test --launcher WINE --flasher FLASH.EXE --image IMAGE "
                     "--arch x64|x86 --ports-script wine-ports --placeholder FLASH.EXE "
                     "[--window-test EXE]\n");
        return 2;
    }

    Devices devices;
    const auto withImage = [&](sim::Options o) {
        o.expected = programs.image;
        return o;
    };
    for (const auto& c : test::failureCases()) {
        sim::Options o;
        o.fault = c.fault;
        o.faultPage = c.faultPage;
        o.pause = c.pause;
        devices.add(c.name, withImage(o));
    }
    devices.add("identify", withImage({}));
    {
        sim::Options o;
        o.fault = sim::Fault::SilentFrom;
        o.faultPage = 2;
        devices.add("interrupt", withImage(o));
    }
    sim::Options adapter;
    adapter.latency = 16ms;
    devices.add("upload", withImage(adapter));
    if (!programs.windowTest.empty()) {
        devices.add("window-upload", withImage(adapter));
        sim::Options wrong = adapter;
        wrong.fault = sim::Fault::WrongCrc;
        wrong.faultPage = 3;
        devices.add("window-wrong-crc", withImage(wrong));
        sim::Options hangUp;
        hangUp.fault = sim::Fault::HangUp;
        hangUp.faultPage = 2;
        devices.add("window-hang-up", withImage(hangUp));
    }
    devices.add("wait", withImage({}));
    devices.add("ru-upload", withImage({}));
    devices.add("console", withImage(adapter));
    {
        sim::Options o;
        o.fault = sim::Fault::WrongCrc;
        o.faultPage = 3;
        devices.add("ru-wrong-crc", withImage(o));
    }

    std::vector<std::string> map = {programs.portsScript, programs.arch};
    for (const auto& [name, d] : devices.byName)
        map.push_back(d->com + "=" + d->device.portPath());
    {
        test::Process mapping(map);
        const auto code = mapping.wait(120s);
        if (code != 0) {
            std::fprintf(stderr, "windows_flash_test: the COM ports were not mapped:\n%s%s\n",
                         mapping.out().c_str(), mapping.err().c_str());
            return 1;
        }
    }

    const auto add = [&](const std::string& name,
                         std::function<void(const Programs&, Devices&)> body) {
        ::testing::RegisterTest("WindowsFlash", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                [&programs, &devices, body]() -> ::testing::Test* {
                                    return new Case(programs, devices, body);
                                });
    };
    add("ListShowsEveryMappedPort", list);
    add("NamesThatAreNoPortHereOpenNothing", names);
    add("ThePortsDevicePathIdentifiesAndAPlaceholderBuildRefuses", identifyAndPlaceholder);
    for (const auto& c : test::failureCases())
        add(std::string("Failure") + c.name,
            [c](const Programs& s, Devices& d) { failure(s, d, c); });
    add("AnInterruptionEndsWith130AndNothingMoreIsSent", interrupt);
    add("WholeUploadsThroughAnAdapter", wholeUploads);
    add("WaitLooksForPortsWithoutOpeningThem", waitWithoutOpening);
    add("ARussianUserGetsRussian", russian);
    add("TheConsoleShowsTheUploadAndNoEscapeSequence", consoleScreen);
    return RUN_ALL_TESTS();
}
