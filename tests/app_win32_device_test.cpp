// The Win32 window, its routes and the Win32 serial port together against the simulated device
// (the Linux quorvalinda-devsim on a pseudo-terminal that wine shows as a COM port). Run by
// scripts/test-windows, which starts one simulated device per case and names its port:
//   app_win32_device_test --upload COM5 --wrong-crc COM6 --hang-up COM7
// The script then checks each device's own verdict (the image it received, PUSK).
#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>

#include "app/main_window_win32.h"
#include "support/win32_window.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;
using test::shown;
using test::textOf;

// Chooses the entry named `port` in portList as the user does (the list's change notice).
void choose(MainWindow& w, const std::string& port) {
    HWND list = w.control(Control::portList);
    const std::wstring wide(port.begin(), port.end());
    const LRESULT index = SendMessageW(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(wide.c_str()));
    ASSERT_NE(index, CB_ERR) << port << " is not in the port list";
    SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    SendMessageW(w.window(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(list), CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
}

void click(MainWindow& w, Control button) {
    HWND b = w.control(button);
    ASSERT_TRUE(IsWindowEnabled(b) && IsWindowEnabled(w.window()));
    SendMessageW(w.window(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(b), BN_CLICKED),
                 reinterpret_cast<LPARAM>(b));
}

// Identifies the device on `port`, clicks "Записать" and waits for a final screen.
void identifyAndWrite(MainWindow& w, const std::string& port) {
    w.start();
    choose(w, port);
    ASSERT_TRUE(
        pumpUntil([&] { return IsWindowEnabled(w.control(Control::writeButton)) != 0; }, 15s))
        << "no device found on " << port << "; shown: " << textOf(w.control(Control::deviceText));
    EXPECT_EQ(textOf(w.control(Control::deviceText)), "Устройство: KVD5   Текущая версия ПО: 1.1");
    EXPECT_FALSE(IsWindowEnabled(w.control(Control::portList)));
    click(w, Control::writeButton);
    EXPECT_FALSE(IsWindowEnabled(w.window()));  // Writing: the window takes no input
    ASSERT_TRUE(pumpUntil([&] { return shown(w.control(Control::okButton)); }, 300s))
        << "no final screen; progress at "
        << SendMessageW(w.control(Control::progressBar), PBM_GETPOS, 0, 0);
    EXPECT_TRUE(IsWindowEnabled(w.window()));
    for (Control c : {Control::portList, Control::deviceText, Control::progressBar,
                      Control::writeButton, Control::versionLabel})
        EXPECT_FALSE(shown(w.control(c))) << controlName(c);
}

void closeByOk(MainWindow& w) {
    click(w, Control::okButton);
    ASSERT_TRUE(pumpUntil([&] { return !IsWindow(w.window()); }, 10s));
    EXPECT_FALSE(w.routes().delivering());
    EXPECT_FALSE(w.routes().port().isOpen());
}

void errorScreen(MainWindow& w) {
    EXPECT_FALSE(shown(w.control(Control::successLabel)));
    for (Control c : {Control::errorLabel, Control::checkLabel, Control::errorIcon})
        EXPECT_TRUE(shown(w.control(c))) << controlName(c);
}

class DeviceTest : public ::testing::Test {
  public:
    explicit DeviceTest(std::string port) : port_(std::move(port)) {}

  protected:
    std::string port_;
};

// The whole image goes out and the success screen follows (the device checks the bytes).
class CompleteUpload final : public DeviceTest {
  public:
    using DeviceTest::DeviceTest;
    void TestBody() override {
        MainWindow w;
        identifyAndWrite(w, port_);
        EXPECT_TRUE(shown(w.control(Control::successLabel)));
        for (Control c : {Control::errorLabel, Control::checkLabel, Control::errorIcon})
            EXPECT_FALSE(shown(w.control(c))) << controlName(c);
        EXPECT_EQ(SendMessageW(w.control(Control::progressBar), PBM_GETPOS, 0, 0), 1015);
        // The hidden crcEdit follows the running CRC text (a little later).
        EXPECT_EQ(w.routes().crcEditText().size(), 4u);
        EXPECT_TRUE(pumpUntil(
            [&] { return textOf(w.control(Control::crcEdit)) == w.routes().crcEditText(); }, 5s));
        closeByOk(w);
    }
};

// A wrong CRC at a page ends on the error screen.
class WrongCrc final : public DeviceTest {
  public:
    using DeviceTest::DeviceTest;
    void TestBody() override {
        MainWindow w;
        identifyAndWrite(w, port_);
        errorScreen(w);
        closeByOk(w);
    }
};

// A device that hangs up mid-upload: no more pieces, and the third silent tick fails it.
class HangUp final : public DeviceTest {
  public:
    using DeviceTest::DeviceTest;
    void TestBody() override {
        MainWindow w;
        const auto begun = std::chrono::steady_clock::now();
        identifyAndWrite(w, port_);
        errorScreen(w);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
        closeByOk(w);
    }
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::map<std::string, std::string> ports;
    for (int i = 1; i + 1 < argc; i += 2)
        ports[argv[i]] = argv[i + 1];
    const auto add = [&](const char* option, const char* name, auto make) {
        const auto found = ports.find(option);
        if (found == ports.end()) return;
        ::testing::RegisterTest("AppWin32Device", name, nullptr, found->second.c_str(), __FILE__,
                                __LINE__, [port = found->second, make] { return make(port); });
    };
    add("--upload", "ACompleteUploadEndsOnTheSuccessScreen",
        [](const std::string& p) -> qv::DeviceTest* { return new qv::CompleteUpload(p); });
    add("--wrong-crc", "AWrongCrcEndsOnTheErrorScreen",
        [](const std::string& p) -> qv::DeviceTest* { return new qv::WrongCrc(p); });
    add("--hang-up", "AHangUpEndsOnTheErrorScreenAfterTheTimeOut",
        [](const std::string& p) -> qv::DeviceTest* { return new qv::HangUp(p); });
    if (ports.empty()) {
        std::fprintf(stderr,
                     "usage: app_win32_device_test [--upload COMn] [--wrong-crc COMn] "
                     "[--hang-up COMn]\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
