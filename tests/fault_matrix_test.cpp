// The fault matrix: the whole tool end to end (the window's routes, the real serial link, the
// simulated device misbehaving on purpose), one row a fault. Every row checks the screen the
// user is left with, that the run got there within its bound, what the device received (so
// that nothing was sent after a failure), and that closing the window still returns at once.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "core/text1251.h"
#include "sim/sim.h"
#include "support/cpu_time.h"
#include "support/fake_view.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPrompt = utf8ToCp1251("Выберите порт с подключённым устройством.");
const std::string kNotFound = utf8ToCp1251("На этом порту устройств не найдено.");

// What the user sees, by the screen table of the window.
enum class Screen { Initial, NoDevice, DeviceFound, Writing, Success, Error, ErrorAndSuccess };

const char* screenName(Screen s) {
    switch (s) {
        case Screen::Initial:
            return "initial";
        case Screen::NoDevice:
            return "no device";
        case Screen::DeviceFound:
            return "device found";
        case Screen::Writing:
            return "writing";
        case Screen::Success:
            return "success";
        case Screen::Error:
            return "error";
        case Screen::ErrorAndSuccess:
            return "error with the success text";
    }
    return "?";
}

Screen screenOf(test::FakeView& v) {
    const bool error = v.visible(Control::errorLabel) && v.visible(Control::checkLabel) &&
                       v.visible(Control::errorIcon);
    const bool success = v.visible(Control::successLabel);
    if (v.visible(Control::okButton)) {
        if (error && success) return Screen::ErrorAndSuccess;
        return error ? Screen::Error : Screen::Success;
    }
    if (!v.windowEnabled) return Screen::Writing;
    if (v.enabled(Control::writeButton) && !v.enabled(Control::portList)) {
        return Screen::DeviceFound;
    }
    if (v.text(Control::deviceText) == kNotFound) return Screen::NoDevice;
    return Screen::Initial;
}

struct Row {
    std::string name;
    sim::Fault fault = sim::Fault::None;
    int faultPage = 1;
    std::chrono::milliseconds pause{50};
    bool click = true;         // click "Записать" once the device is found
    bool chooseTwice = false;  // choose the port a second time before anything arrives
    Screen screen = Screen::Success;
    std::chrono::seconds bound{10};
    std::size_t pagesReceived = 0;  // image pages the device got
    bool pusk = false;              // the device got "PUSK"
    int versRequests = 1;
    bool lineGone = false;  // the device hangs up: the reader must go idle
    // The device acts only after `pause` (a late answer, a line that takes bytes again): keep the
    // port open until then, and a while longer, so that anything the tool sent after the failure
    // would reach the device.
    bool outlastPause = false;
    // The device behind a USB adapter with this latency timer (0: a pseudo-terminal's ideal
    // line).
    std::chrono::milliseconds latency{0};
    // Where an adapter may hand an extra byte over a tick after its answer (or an early final
    // answer's suffix a tick after its CRC), the next page goes out first: the device may get up
    // to this many pages (0: exactly pagesReceived).
    std::size_t pagesReceivedUpTo = 0;
    // The same row through a 16 ms adapter, and how many pages the device may get there.
    bool alsoThroughAnAdapter = true;
    std::size_t adapterPagesUpTo = 0;
    // How the device replies to "VERS": an echo first, the reply this long after it; where
    // split-reply cuts the reply; a stray CR LF this long after the reply (0: none).
    std::optional<std::chrono::milliseconds> echo{};
    std::size_t splitAt = sim::kSplitReplyFirst;
    std::chrono::milliseconds stray{0};
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

constexpr int kPages = 5;

// Only the rows' differences from a good run are spelt out. Each row also runs through a 16 ms
// adapter unless it says otherwise (rows()).
const Row kRows[] = {
    {.name = "no fault", .pagesReceived = kPages, .pusk = true},
    {.name = "silent after VERS",
     .fault = sim::Fault::NoReply,
     .click = false,
     .screen = Screen::Initial,
     .bound = 2s},
    {.name = "garbage reply",
     .fault = sim::Fault::GarbageReply,
     .click = false,
     .screen = Screen::NoDevice},
    // A reply cut inside its first word waits for its rest, up to a second from its first byte.
    {.name = "reply in two pieces",
     .fault = sim::Fault::SplitReply,
     .pause = 400ms,
     .pagesReceived = kPages,
     .pusk = true},
    {.name = "reply cut after its first letter",
     .fault = sim::Fault::SplitReply,
     .pause = 16ms,
     .pagesReceived = kPages,
     .pusk = true,
     .splitAt = 1},
    {.name = "reply in two pieces too far apart",
     .fault = sim::Fault::SplitReply,
     .pause = 1500ms,
     .click = false,
     .screen = Screen::NoDevice},
    {.name = "echo in the reply's arrival", .pagesReceived = kPages, .pusk = true, .echo = 0ms},
    {.name = "echo 15 ms before the reply", .pagesReceived = kPages, .pusk = true, .echo = 15ms},
    {.name = "stray line end after the reply",
     .pagesReceived = kPages,
     .pusk = true,
     .stray = 100ms},
    // A device that keeps talking after its reply: no page goes out, the error screen.
    {.name = "chatter after the reply",
     .fault = sim::Fault::Chatter,
     .pause = 80ms,
     .screen = Screen::Error},
    {.name = "acknowledgement with an extra byte",
     .fault = sim::Fault::ExtraByte,
     .faultPage = 2,
     .screen = Screen::Error,
     .pagesReceived = 2,
     .adapterPagesUpTo = 3},
    {.name = "wrong CRC at the first page",
     .fault = sim::Fault::WrongCrc,
     .faultPage = 1,
     .screen = Screen::Error,
     .pagesReceived = 1},
    {.name = "wrong CRC at a middle page",
     .fault = sim::Fault::WrongCrc,
     .faultPage = 3,
     .screen = Screen::Error,
     .pagesReceived = 3},
    {.name = "wrong CRC at the last page",
     .fault = sim::Fault::WrongCrc,
     .faultPage = kPages,
     .screen = Screen::Error,
     .pagesReceived = kPages},
    {.name = "no final answer",
     .fault = sim::Fault::SilentFrom,
     .faultPage = kPages,
     .screen = Screen::Error,
     .pagesReceived = kPages},
    {.name = "final answer early",
     .fault = sim::Fault::EarlyFinal,
     .faultPage = 2,
     .screen = Screen::Error,
     .pagesReceived = 2,
     .adapterPagesUpTo = 3},
    {.name = "hang-up during identification",
     .fault = sim::Fault::HangUp,
     .faultPage = 0,
     .screen = Screen::Error,
     .lineGone = true},
    {.name = "hang-up during the upload",
     .fault = sim::Fault::HangUp,
     .faultPage = 3,
     .screen = Screen::Error,
     .pagesReceived = 3,
     .lineGone = true},
    // The answer to page 2 comes 4.5 s after the page, when the time-out has fired: it is
    // ignored, nothing more is sent, and the success text never joins the error screen.
    {.name = "late answer",
     .fault = sim::Fault::LateAnswer,
     .faultPage = 2,
     .pause = 4500ms,
     .screen = Screen::Error,
     .bound = 20s,
     .pagesReceived = 2,
     .outlastPause = true},
    // The line takes no byte of the next page for 6 s: the time-out still fires after three
    // ticks (one byte's write later at most), and nothing more is sent once the line moves again.
    {.name = "device stops reading",
     .fault = sim::Fault::StopReading,
     .faultPage = 2,
     .pause = 6000ms,
     .screen = Screen::Error,
     .bound = 8s,
     .pagesReceived = 2,
     .outlastPause = true},
    // The same before the first page: the click's own page waits on the line.
    {.name = "device stops reading before the first page",
     .fault = sim::Fault::StopReading,
     .faultPage = 0,
     .pause = 6000ms,
     .screen = Screen::Error,
     .bound = 8s,
     .outlastPause = true},
    {.name = "reply to PUSK that matches no mask",
     .fault = sim::Fault::PuskReply,
     .pagesReceived = kPages,
     .pusk = true},
    // An adapter carries noise at the line's pace: a megabyte would take minutes.
    {.name = "1 MB of noise during the upload",
     .fault = sim::Fault::Noise,
     .faultPage = 2,
     .screen = Screen::Error,
     .bound = 30s,
     .pagesReceived = 2,
     .alsoThroughAnAdapter = false},
    {.name = "choosing the port again while open",
     .fault = sim::Fault::NoReply,
     .click = false,
     .chooseTwice = true,
     .screen = Screen::Initial,
     .bound = 2s,
     .versRequests = 2},
    // Through a USB adapter whose latency timer hands the host what it holds every 1 ms.
    {.name = "1 ms adapter no fault",
     .pagesReceived = kPages,
     .pusk = true,
     .latency = 1ms,
     .alsoThroughAnAdapter = false},
    {.name = "1 ms adapter acknowledgement with an extra byte",
     .fault = sim::Fault::ExtraByte,
     .faultPage = 2,
     .screen = Screen::Error,
     .pagesReceived = 2,
     .latency = 1ms,
     .pagesReceivedUpTo = 3,
     .alsoThroughAnAdapter = false},
    {.name = "1 ms adapter wrong CRC at the first page",
     .fault = sim::Fault::WrongCrc,
     .faultPage = 1,
     .screen = Screen::Error,
     .pagesReceived = 1,
     .latency = 1ms,
     .alsoThroughAnAdapter = false},
    {.name = "1 ms adapter no final answer",
     .fault = sim::Fault::SilentFrom,
     .faultPage = kPages,
     .screen = Screen::Error,
     .pagesReceived = kPages,
     .latency = 1ms,
     .alsoThroughAnAdapter = false},
};

// Every row, then every row again through a USB adapter whose latency timer hands the host what
// it holds every 16 ms (the common default): the same verdicts.
std::vector<Row> rows() {
    std::vector<Row> all(std::begin(kRows), std::end(kRows));
    for (const Row& row : kRows) {
        if (!row.alsoThroughAnAdapter) continue;
        Row adapted = row;
        adapted.name = "16 ms adapter " + row.name;
        adapted.latency = 16ms;
        adapted.pagesReceivedUpTo = row.adapterPagesUpTo;
        all.push_back(adapted);
    }
    return all;
}

class FaultMatrix : public testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, EndsOnTheRightScreenWithinItsBound) {
    const Row& row = GetParam();
    const auto image = test::smallImage(kPages);
    sim::Options options;
    options.pages = kPages;
    options.expected = image;
    options.fault = row.fault;
    options.faultPage = row.faultPage;
    options.pause = row.pause;
    options.latency = row.latency;
    options.echo = row.echo;
    options.splitAt = row.splitAt;
    options.strayLineEnd = row.stray;
    sim::Device device(options);
    device.start();

    test::ScratchDir noPorts;
    test::FakeView view;
    SerialOptions serial;
    serial.sysfsRoot = noPorts.name();
    auto routes = std::make_unique<MainRoutes>(view, std::make_unique<TickTimer>(), serial, image);
    routes->switchDeliveryOn();
    routes->startUp();

    const auto started = Clock::now();
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(row.bound -
                                                                     (Clock::now() - started));
    };
    routes->portChosen(DataValue(device.portPath()));
    if (row.chooseTwice) routes->portChosen(DataValue(device.portPath()));

    // Identification settles: found, not found, or (a silent device) nothing within a second.
    view.waitFor([&] { return screenOf(view) != Screen::Initial; }, 1500ms);
    if (row.lineGone && row.faultPage == 0) {
        // The line goes right after the reply: "Записать" is clicked on a dead line.
        ASSERT_TRUE(device.waitDone(5s));  // the run ends as the device hangs up
        ASSERT_TRUE(device.summary().hungUp);
    }
    if (row.click && screenOf(view) == Screen::DeviceFound) routes->writeClicked();
    ASSERT_TRUE(view.waitFor([&] { return screenOf(view) == row.screen; }, left()))
        << "left on the " << screenName(screenOf(view)) << " screen";
    // Nothing more comes that changes the verdict.
    std::this_thread::sleep_for(300ms);
    if (row.outlastPause) {
        const auto moving = started + row.pause + 1500ms;
        while (Clock::now() < moving) {
            view.drain();
            std::this_thread::sleep_for(20ms);
        }
    }
    view.drain();
    EXPECT_EQ(screenOf(view), row.screen) << screenName(screenOf(view));
    EXPECT_EQ(view.offThreadChanges, 0);

    if (row.lineGone) {
        // The far end is gone: the reader waits without spinning.
        const double before = test::processCpuSeconds();
        std::this_thread::sleep_for(1s);
        EXPECT_LT(test::processCpuSeconds() - before, 0.2);
    }

    const auto closing = Clock::now();
    routes->closeEvent();
    routes->switchDeliveryOffForGood();
    EXPECT_LT(Clock::now() - closing, 3s) << "closing the window must not hang";
    EXPECT_FALSE(routes->port().isOpen());
    routes.reset();

    if (row.pusk) {
        EXPECT_TRUE(device.waitDone(5s));
    }
    const sim::Summary summary = device.summary();
    EXPECT_EQ(summary.versRequests, row.versRequests);
    if (row.pagesReceivedUpTo == 0) {
        EXPECT_EQ(summary.bytesReceived, row.pagesReceived * 256) << summary.line();
    } else {
        EXPECT_GE(summary.bytesReceived, row.pagesReceived * 256) << summary.line();
        EXPECT_LE(summary.bytesReceived, row.pagesReceivedUpTo * 256) << summary.line();
    }
    EXPECT_EQ(summary.puskReceived, row.pusk) << summary.line();
    if (row.pusk) {
        EXPECT_TRUE(summary.imageMatches) << summary.line();
    }
}

std::string rowName(const testing::TestParamInfo<Row>& info) {
    std::string name;
    for (const char c : info.param.name) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(rows()), rowName);

}  // namespace
}  // namespace qv
