// What a build carries and whom it writes: every program's --version names the image built in,
// a build with the placeholder image writes only to the simulated device (a pseudo-terminal,
// judged without opening the port), and a build made with a real image file through
// QUORVALINDA_FIRMWARE_IMAGE writes exactly that file, to any port. The model and version the
// image is for (QUORVALINDA_FIRMWARE_MODEL, QUORVALINDA_FIRMWARE_VERSION) make the window's
// version label and decide which devices the flasher writes.
//
// The RealImage tests use a second, small build (only quorvalinda-flash and window_label) that
// RealImageBuild configures with an image file it writes itself and another model and version;
// CTest runs it first, as their fixture.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "resources/program_version.h"
#include "resources/resources.h"
#include "serial/serial.h"
#include "support/dev_folder.h"
#include "support/fake_view.h"
#include "support/open_watch.h"
#include "support/process.h"
#include "support/text.h"
#include "upload/page_transfer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using flash::ExitCode;
using test::contains;
using test::linesOf;
using test::OpenWatch;
using test::Process;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A plain file under /dev/shm: a name that passes the port-name rules (an absolute path under
// /dev) but is no terminal of any kind. Removed with the object.
class PlainFilePort {
  public:
    PlainFilePort() {
        std::string name = "/dev/shm/qv-port-XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0) throw std::runtime_error("mkstemp under /dev/shm failed");
        ::close(fd);
        path_ = name;
    }
    ~PlainFilePort() { ::unlink(path_.c_str()); }
    PlainFilePort(const PlainFilePort&) = delete;
    PlainFilePort& operator=(const PlainFilePort&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// ---- which ports are the simulated device's kind of line ------------------------------------

TEST(SimulatedPort, APseudoTerminalIsAndNothingElseIs) {
    test::FarEnd pty;
    test::ScratchDir dir;
    const fs::path link = fs::path(dir.path()) / "link-to-pty";
    const fs::path chain = fs::path(dir.path()) / "link-to-link";
    const fs::path dangling = fs::path(dir.path()) / "dangling";
    const fs::path plain = fs::path(dir.path()) / "plain";
    fs::create_symlink(pty.path(), link);
    fs::create_symlink(link, chain);
    fs::create_symlink(fs::path(dir.path()) / "nothing", dangling);
    std::ofstream(plain) << "x";

    struct Case {
        std::string name;
        bool simulated;
    };
    const std::vector<Case> cases = {
        {pty.path(), true},          // the slave side of a UNIX98 pseudo-terminal
        {link.string(), true},       // a link is judged by what it names
        {chain.string(), true},      //
        {"/dev/ptmx", false},        // the multiplexer (5,2), not a slave
        {"/dev/null", false},        // a character device of another kind (1,3)
        {"/dev/tty", false},         // the controlling terminal (5,0)
        {"/dev/ttyS0", false},       // a serial port (4,64), or nothing on this machine
        {"/dev/pts", false},         // a directory
        {plain.string(), false},     // a plain file
        {dangling.string(), false},  // a link to nothing
        {"/dev/qv-no-such-port", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSimulatedPort(c.name), c.simulated) << "\"" << c.name << "\"";
}

TEST(SimulatedPort, IsJudgedWithoutOpeningThePort) {
    test::FarEnd pty;
    OpenWatch watch(pty.path());
    EXPECT_TRUE(isSimulatedPort(pty.path()));
    EXPECT_FALSE(watch.opened(100ms)) << "judging the port opened it";
    // The watch does see an open.
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(watch.opened(2s));
}

// ---- what the build carries ------------------------------------------------------------------

TEST(BuildImage, TheMainBuildCarriesThePlaceholder) {
    EXPECT_TRUE(embeddedImageIsPlaceholder());
    EXPECT_EQ(embeddedImageDescription(), QV_IMAGE_DESCRIPTION);
    EXPECT_TRUE(contains(QV_IMAGE_DESCRIPTION, "firmware image: the placeholder"));
    // Its CRC, as the embedding tool checked it, and what it is for.
    const auto image = embeddedImage();
    EXPECT_TRUE(contains(QV_IMAGE_DESCRIPTION,
                         ", CRC-16/MODBUS " + formatCrcText(crc16Modbus(image)) + ", for " +
                             kImageModel + ", version " + kImageVersion + ", "))
        << QV_IMAGE_DESCRIPTION;
}

// The model and version the image is for are one short word of printable ASCII each: anything
// else stops the configuration, before it could break a text or the window's label.
TEST(BuildSettings, AModelOrVersionThatIsNoShortWordStopsTheConfiguration) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"QUORVALINDA_FIRMWARE_MODEL", "KV D5"},
        {"QUORVALINDA_FIRMWARE_MODEL", ""},
        {"QUORVALINDA_FIRMWARE_MODEL", "ABCDEFGHIJKLMNOPQ"},  // 17 characters
        {"QUORVALINDA_FIRMWARE_MODEL", "\xD0\x96VD5"},        // Cyrillic Ж in UTF-8
        {"QUORVALINDA_FIRMWARE_MODEL", "KV\"D5"},
        {"QUORVALINDA_FIRMWARE_VERSION", "1\t1"},
        {"QUORVALINDA_FIRMWARE_VERSION", "1\\1"},
    };
    for (const auto& [setting, value] : cases) {
        SCOPED_TRACE(setting + "=" + value);
        test::ScratchDir dir;
        Process configuring({QV_CMAKE_COMMAND, "-S", QV_SOURCE_DIR, "-B", dir.name(), "-G",
                             QV_CMAKE_GENERATOR, "-DCMAKE_CXX_COMPILER=" QV_CXX_COMPILER,
                             "-D" + setting + "=" + value});
        EXPECT_NE(configuring.wait(300s), 0) << configuring.out();
        EXPECT_TRUE(contains(configuring.err(), setting + " is \"" + value + "\": it must be"))
            << configuring.err();
        EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "build.ninja"));
    }
}

// Every program names the image built in with the line that configuring printed, on standard
// output, and ends at once with 0. The window needs no display for it.
TEST(BuildImage, EveryProgramsVersionNamesTheImage) {
    struct Case {
        const char* program;
        const char* name;
    };
    const std::vector<Case> cases = {
        {QV_FLASH_PROGRAM, "quorvalinda-flash"},
        {QV_DEVSIM_PROGRAM, "quorvalinda-devsim"},
        {QV_BOOTLOADER_PROGRAM, "quorvalinda-bootloader"},
    };
    for (const auto& c : cases) {
        Process p({c.program, "--version"}, {}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
        EXPECT_EQ(p.wait(20s), 0) << c.name << ": " << p.err();
        EXPECT_EQ(p.out(),
                  std::string(c.name) + " " + kProgramVersion + "\n" + QV_IMAGE_DESCRIPTION + "\n")
            << c.name;
        EXPECT_EQ(p.err(), "") << c.name;
    }
}

// ---- a placeholder build refuses every port but the simulated device's ----------------------

// A name is judged before the image: a name that is no port, a port that is not there and a
// device that is no serial line get their own answer (exit 3), never the placeholder's, and
// nothing is opened for it.
TEST(PlaceholderBuild, JudgesTheNameBeforeTheImage) {
    PlainFilePort plain;
    const std::string absent = "/dev/pts/" + std::to_string(1u << 20);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;  // in the error line
        bool watched;      // the port is a file of the test's own, watched for opens
    };
    const std::vector<Case> cases = {
        {"PlainFile", {"--port", plain.path()}, " is not a serial port", true},
        {"PlainFileJson", {"--port", plain.path(), "--json"}, "", true},
        {"AbsentPort", {"--port", absent}, "no serial port ", false},
        {"NoPortName", {"--port", "foo"}, "is not a serial port name", false},
        {"CharacterDevice", {"--port", "/dev/null"}, " is not a serial port", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenWatch watch(plain.path());
        std::vector<std::string> argv = {QV_FLASH_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv);
        ASSERT_EQ(p.wait(20s), static_cast<int>(ExitCode::PortNotOpened)) << p.err();
        if (c.watched) {
            EXPECT_FALSE(watch.opened()) << "the port was opened";
        }
        if (c.args.size() > 2) {
            const auto all = linesOf(p.out());
            ASSERT_EQ(all.size(), 1u) << p.out();
            const auto result = nlohmann::json::parse(all.front());
            EXPECT_EQ(result["event"], "result");
            EXPECT_EQ(result["exit_code"], 3);
            EXPECT_EQ(result["outcome"], "port-not-opened");
            EXPECT_EQ(result["port"], c.args[1]);
            EXPECT_FALSE(contains(result.dump(), "placeholder")) << result.dump();
        } else {
            EXPECT_TRUE(contains(p.err(), c.says)) << p.err();
            EXPECT_FALSE(contains(p.err(), "placeholder")) << p.err();
        }
    }
}

// A serial line that is no pseudo-terminal is refused by a placeholder build before it is
// opened, with the text that names the placeholder and the build option. Only a machine with a
// serial line that is free and no console can show it at this level; the batch's own test
// shows the rule on every machine.
TEST(PlaceholderBuild, RefusesASerialLineThatIsNoPseudoTerminal) {
    std::string line;
    for (const char* name : {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyACM0"})
        if (judgePort(name).error == SerialError::None) {
            line = name;
            break;
        }
    if (line.empty()) GTEST_SKIP() << "no free serial line that is no console here";
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> argv = {QV_FLASH_PROGRAM, "--port", line};
        if (json) argv.emplace_back("--json");
        Process p(argv);
        ASSERT_EQ(p.wait(20s), static_cast<int>(ExitCode::PlaceholderImage)) << p.err();
        if (json) {
            const auto all = linesOf(p.out());
            ASSERT_EQ(all.size(), 1u) << p.out();
            const auto result = nlohmann::json::parse(all.front());
            EXPECT_EQ(result["exit_code"], 6);
            EXPECT_EQ(result["outcome"], "placeholder-image");
            EXPECT_EQ(result["message"], std::string(kPlaceholderRefusal));
            EXPECT_EQ(result["hint"], std::string(kPlaceholderHint));
        } else {
            EXPECT_EQ(p.err(), "error: " + std::string(kPlaceholderRefusal) +
                                   "\nhint: " + std::string(kPlaceholderHint) + "\n");
            EXPECT_TRUE(contains(p.err(), "-DQUORVALINDA_FIRMWARE_IMAGE="));
        }
    }
}

TEST(PlaceholderBuild, IdentifyOnlyStillTriesEveryPort) {
    PlainFilePort plain;
    Process p({QV_FLASH_PROGRAM, "--port", plain.path(), "--identify-only"});
    // Tried as a port and found to be no terminal: the serial link's own verdict, not the
    // placeholder's refusal.
    EXPECT_EQ(p.wait(20s), static_cast<int>(ExitCode::PortNotOpened)) << p.err();
    EXPECT_TRUE(contains(p.err(), plain.path() + " is not a serial port")) << p.err();
    EXPECT_FALSE(contains(p.err(), "placeholder")) << p.err();
}

// ---- nodes of other drivers are never opened -------------------------------------------------

// Nodes that are no serial line (the kernel's log, the processor's wake-up latency, /dev/null)
// are refused from their device numbers before any open, identifying only or not, in either
// build: an open alone changes what some of them do. Each is a new node of the machine's
// device in a folder of the test's own, watched for opens; the program runs with each of
// `extra` and exits with `code`, saying `says` when it is not empty.
void expectNodesRefusedUnopened(const std::string& program, const std::vector<std::string>& extra,
                                ExitCode code, const std::string& says) {
    test::DevFolder folder;
    int tried = 0;
    for (const char* original :
         {"/dev/kmsg", "/dev/cpu_dma_latency", "/dev/watchdog", "/dev/null", "/dev/zero"}) {
        const std::string node =
            folder.deviceNode(original, fs::path(original).filename().string());
        if (node.empty()) continue;
        SCOPED_TRACE(original);
        OpenWatch watch(node);
        std::vector<std::string> argv = {program, "--port", node};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Process p(argv);
        EXPECT_EQ(p.wait(20s), static_cast<int>(code)) << p.err();
        if (!says.empty()) {
            EXPECT_TRUE(contains(p.err(), node + says)) << p.err();
        }
        EXPECT_FALSE(watch.opened()) << "the node was opened";
        ++tried;
    }
    if (tried == 0) GTEST_SKIP() << "making device nodes takes root";
}

TEST(PlaceholderBuild, IdentifyingOpensNoNodeOfAnotherDriver) {
    expectNodesRefusedUnopened(QV_FLASH_PROGRAM, {"--identify-only"}, ExitCode::PortNotOpened,
                               " is not a serial port");
}

TEST(PlaceholderBuild, WritingOpensNoNodeOfAnotherDriver) {
    expectNodesRefusedUnopened(QV_FLASH_PROGRAM, {}, ExitCode::PortNotOpened,
                               " is not a serial port");
}

TEST(PlaceholderBuild, WritesTheSimulatedDeviceAlsoThroughALink) {
    test::ScratchDir dir;
    Process devsim({QV_DEVSIM_PROGRAM, "--timeout", "120"});
    const std::string pty = devsim.readLine(20s).value_or("");
    ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
    // A link under /dev/shm, so that the name passes the port-name rules.
    const std::string link = "/dev/shm/qv-link-" + std::to_string(::getpid());
    fs::remove(link);
    fs::create_symlink(pty, link);
    Process flasher({QV_FLASH_PROGRAM, "--port", link});
    const auto code = flasher.wait(120s);
    fs::remove(link);
    EXPECT_EQ(code, 0) << flasher.err();
    EXPECT_EQ(devsim.wait(30s), 0) << devsim.out();
    EXPECT_TRUE(contains(devsim.out(), "upload complete")) << devsim.out();
}

// ---- a build with a real image file ----------------------------------------------------------

const fs::path kRealImageDir = QV_REAL_IMAGE_DIR;
const fs::path kRealImageFile = kRealImageDir / "qv-test-firmware.bin";
const fs::path kRealImageBuild = kRealImageDir / "build";
const fs::path kRealFlash = kRealImageBuild / "bin" / "quorvalinda-flash";
const fs::path kRealWindowLabel = kRealImageBuild / "tests" / "window_label";

// The test's own image: every byte value on every page, and nothing like the placeholder.
std::string realImage() {
    std::string image(kImageSize, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 7 + i / 256 + 0x5A) & 0xFF);
    return image;
}

// The second build's model and version: other than the defaults, with the punctuation that a
// model or version may carry.
const std::string kRealModel = "ZX-9b";
const std::string kRealVersion = "2.0.3";

std::string realImageDescription() {
    const std::string image = realImage();
    const auto crc =
        crc16Modbus({reinterpret_cast<const std::uint8_t*>(image.data()), image.size()});
    return "firmware image: qv-test-firmware.bin, 260096 bytes, CRC-16/MODBUS " +
           formatCrcText(crc) + ", for " + kRealModel + ", version " + kRealVersion;
}

// Configures the second build with the image file and builds only the flasher. The file is
// written only when its content differs, so that running again rebuilds nothing.
TEST(RealImageBuild, ConfiguresAndBuildsTheFlasherWithTheImageFile) {
    fs::create_directories(kRealImageDir);
    const std::string image = realImage();
    if (readFile(kRealImageFile) != image) std::ofstream(kRealImageFile, std::ios::binary) << image;

    std::vector<std::string> configure = {QV_CMAKE_COMMAND,
                                          "-S",
                                          QV_SOURCE_DIR,
                                          "-B",
                                          kRealImageBuild.string(),
                                          "-G",
                                          QV_CMAKE_GENERATOR,
                                          "-DCMAKE_BUILD_TYPE=" QV_BUILD_TYPE,
                                          "-DCMAKE_CXX_COMPILER=" QV_CXX_COMPILER,
                                          "-DQUORVALINDA_SANITIZE=" QV_SANITIZE,
                                          "-DQUORVALINDA_WERROR=" QV_WERROR,
                                          "-DQUORVALINDA_FIRMWARE_IMAGE=" + kRealImageFile.string(),
                                          "-DQUORVALINDA_FIRMWARE_MODEL=" + kRealModel,
                                          "-DQUORVALINDA_FIRMWARE_VERSION=" + kRealVersion};
    if (std::string(QV_COMPILER_LAUNCHER) != "")
        configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=" QV_COMPILER_LAUNCHER);
    Process configuring(configure);
    ASSERT_EQ(configuring.wait(600s), 0) << configuring.out() << configuring.err();
    // Configuring says what the build will carry, as --version will.
    EXPECT_TRUE(contains(configuring.out(), "-- " + realImageDescription() + "\n"))
        << configuring.out();

    Process building({QV_CMAKE_COMMAND, "--build", kRealImageBuild.string(), "--target",
                      "quorvalinda-flash", "window_label"});
    ASSERT_EQ(building.wait(1800s), 0) << building.out() << building.err();
    EXPECT_TRUE(fs::exists(kRealFlash));
    EXPECT_TRUE(fs::exists(kRealWindowLabel));
}

// The window's label is made from the build's settings; this build's own label has the
// defaults, as the window's tests check.
TEST(RealImage, TheWindowsLabelNamesTheVersionAndModelOfTheBuild) {
    Process label({kRealWindowLabel.string()});
    ASSERT_EQ(label.wait(20s), 0) << label.err();
    EXPECT_EQ(label.out(),
              "Версия ПО для обновления:" + kRealVersion + " (для " + kRealModel + ")\n");
    Process own({QV_WINDOW_LABEL_PROGRAM});
    ASSERT_EQ(own.wait(20s), 0) << own.err();
    EXPECT_EQ(own.out(), std::string("Версия ПО для обновления:") + kImageVersion + " (для " +
                             kImageModel + ")\n");
}

// The flasher writes only the build's model: a device of this build's default model is
// refused after "VERS".
TEST(RealImage, RefusesADeviceOfAnotherModelThanTheBuilds) {
    Process devsim({QV_DEVSIM_PROGRAM, "--model", kImageModel, "--timeout", "60"});
    const std::string pty = devsim.readLine(20s).value_or("");
    ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
    Process flasher({kRealFlash.string(), "--port", pty});
    EXPECT_EQ(flasher.wait(60s), static_cast<int>(ExitCode::OtherModel)) << flasher.err();
    EXPECT_TRUE(contains(flasher.err(), std::string("the device is a \"") + kImageModel +
                                            "\", the firmware image is for \"" + kRealModel + "\""))
        << flasher.err();
}

TEST(RealImage, VersionNamesTheFileItsSizeAndItsCrc) {
    Process p({kRealFlash.string(), "--version"});
    ASSERT_EQ(p.wait(20s), 0) << p.err();
    EXPECT_EQ(p.out(), "quorvalinda-flash 1.0\n" + realImageDescription() + "\n");
}

// quorvalinda-devsim (of the main build, which carries the placeholder) is told to expect the
// file and to save what it received: the device gets exactly the file.
TEST(RealImage, TheDeviceReceivesExactlyTheImageFile) {
    test::ScratchDir dir;
    const fs::path saved = fs::path(dir.path()) / "received.bin";
    // The build's model in other letter case: the same model.
    std::string model = kRealModel;
    for (char& c : model)
        c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                          : std::tolower(c));
    Process devsim({QV_DEVSIM_PROGRAM, "--model", model, "--expect", kRealImageFile.string(),
                    "--save", saved.string(), "--timeout", "120"});
    const std::string pty = devsim.readLine(20s).value_or("");
    ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;
    Process flasher({kRealFlash.string(), "--port", pty});
    EXPECT_EQ(flasher.wait(120s), 0) << flasher.err();
    EXPECT_EQ(devsim.wait(30s), 0) << devsim.out();
    EXPECT_TRUE(contains(devsim.out(), "image matches")) << devsim.out();
    const std::string received = readFile(saved);
    EXPECT_EQ(received.size(), kImageSize);
    EXPECT_TRUE(received == realImage()) << "the device received other bytes than the file";
    const auto placeholder = embeddedImage();
    EXPECT_NE(received,
              std::string(reinterpret_cast<const char*>(placeholder.data()), placeholder.size()));
}

TEST(RealImage, OpensNoNodeOfAnotherDriver) {
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--identify-only"}}) {
        SCOPED_TRACE(extra.empty() ? "writing" : "identifying");
        expectNodesRefusedUnopened(kRealFlash.string(), extra, ExitCode::PortNotOpened,
                                   " is not a serial port");
    }
}

TEST(RealImage, DoesNotRefuseAPortThatIsNoPseudoTerminal) {
    PlainFilePort plain;
    Process p({kRealFlash.string(), "--port", plain.path()});
    // It goes ahead to the port, which the serial link finds to be no serial line.
    EXPECT_EQ(p.wait(20s), static_cast<int>(ExitCode::PortNotOpened)) << p.err();
    EXPECT_TRUE(contains(p.err(), plain.path() + " is not a serial port")) << p.err();
    EXPECT_FALSE(contains(p.err(), "placeholder")) << p.err();
}

}  // namespace
}  // namespace qv
