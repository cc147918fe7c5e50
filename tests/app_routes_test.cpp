// The main window's routes, driven through a recording view, over real pseudo-terminals: the
// simulated device, or a far end that the test plays byte by byte.
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "core/text1251.h"
#include "resources/resources.h"
#include "sim/sim.h"
#include "support/fake_view.h"
#include "support/manual_ticks.h"
#include "support/reply_cases.h"
#include "upload/page_transfer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeView;
using test::FarEnd;

const std::string kPrompt = utf8ToCp1251("Выберите порт с подключённым устройством.");
const std::string kNotFound = utf8ToCp1251("На этом порту устройств не найдено.");
const std::string kFoundKvd5 = utf8ToCp1251("Устройство: KVD5   Текущая версия ПО: 1.1");

// The routes with a recording view; the test's thread plays the window's thread.
struct Rig {
    explicit Rig(std::span<const std::uint8_t> image = embeddedImage(),
                 std::unique_ptr<TickSource> tickSource = nullptr, UploadGuard guard = {},
                 std::vector<std::string> ports = {}) {
        if (!tickSource) {
            auto manual = std::make_unique<test::ManualTicks>();
            ticks = manual.get();
            tickSource = std::move(manual);
        }
        // Only the given ports are listed.
        routes = std::make_unique<MainRoutes>(view, std::move(tickSource),
                                              test::onlyPorts(noPorts, std::move(ports)), image,
                                              std::move(guard));
        routes->switchDeliveryOn();
    }

    // Ticks as the timer thread delivers them: on a thread of their own.
    void tick(int n) {
        std::thread timer([&] { ticks->tick(n); });
        timer.join();
    }
    bool waitFound() {
        return view.waitFor([&] { return view.enabled(Control::writeButton); });
    }
    // Chooses the far end's port and plays the device's side of the identification.
    bool identifyOn(FarEnd& far) {
        routes->portChosen(DataValue(far.path()));
        if (far.read(4) != "VERS") return false;
        far.write("QUORVALINDA KVD5 1.1");
        return waitFound();
    }
    // Chooses the port and waits until the device on it is found.
    bool chooseAndFind(const std::string& port) {
        routes->portChosen(DataValue(port));
        return waitFound();
    }
    bool mainScreenLeft() {
        for (const Control c : {Control::portList, Control::deviceText, Control::progressBar,
                                Control::writeButton, Control::versionLabel})
            if (view.visible(c)) return false;
        return view.windowEnabled && view.visible(Control::okButton);
    }
    bool errorShown() {
        return view.visible(Control::errorLabel) && view.visible(Control::checkLabel) &&
               view.visible(Control::errorIcon);
    }
    bool errorHidden() {
        return !view.visible(Control::errorLabel) && !view.visible(Control::checkLabel) &&
               !view.visible(Control::errorIcon);
    }

    test::ScratchDir noPorts;
    FakeView view;
    test::ManualTicks* ticks = nullptr;  // owned by the upload sequencer
    std::unique_ptr<MainRoutes> routes;
};

// A simulated device for a small image, misbehaving as told.
sim::Options smallDevice(const std::vector<std::uint8_t>& image,
                         sim::Fault fault = sim::Fault::None, int faultPage = 1) {
    sim::Options options;
    options.pages = static_cast<int>(image.size() / 256);
    options.expected = image;
    options.fault = fault;
    options.faultPage = faultPage;
    return options;
}

TEST(AppRoutes, StartUpListsEveryPortAsANewLastEntryInOrder) {
    FarEnd a, b;
    Rig rig(embeddedImage(), nullptr, {}, {b.path(), a.path()});
    rig.routes->startUp();
    EXPECT_EQ(rig.view.entries, (std::vector<std::string>{b.path(), a.path()}));
    EXPECT_EQ(rig.view.pending(), 0u) << "start-up runs on the window's thread: nothing posted";
    EXPECT_FALSE(rig.routes->port().isOpen());
    EXPECT_EQ(rig.view.text(Control::deviceText), kPrompt);
}

TEST(AppRoutes, NothingIsDeliveredBeforeStartUpSwitchesDeliveryOn) {
    FarEnd far;
    test::ScratchDir noPorts;
    FakeView view;
    MainRoutes routes(view, std::make_unique<test::ManualTicks>(),
                      test::onlyPorts(noPorts, {far.path()}));
    routes.startUp();
    routes.portChosen(DataValue(far.path()));
    routes.writeClicked();
    EXPECT_TRUE(view.entries.empty());
    EXPECT_FALSE(routes.port().isOpen());
    EXPECT_TRUE(view.log.empty());
    EXPECT_TRUE(routes.portNameMemory().isNull());
}

TEST(AppRoutes, ChoosingTheDevicesPortFindsTheDevice) {
    sim::Device device(sim::Options{});
    device.start();
    Rig rig;
    EXPECT_TRUE(rig.routes->portNameMemory().isNull());
    rig.routes->portChosen(DataValue(device.portPath()));
    EXPECT_EQ(rig.routes->portNameMemory(), DataValue(device.portPath()));
    ASSERT_TRUE(rig.waitFound());

    EXPECT_EQ(rig.view.text(Control::deviceText), kFoundKvd5);
    EXPECT_FALSE(rig.view.enabled(Control::portList));
    EXPECT_TRUE(rig.view.enabled(Control::writeButton));
    EXPECT_TRUE(rig.view.windowEnabled);
    EXPECT_TRUE(rig.view.visible(Control::progressBar));
    EXPECT_TRUE(rig.view.positions.empty());
    // Fired on the reader thread, carried out on the window's thread, in firing order.
    EXPECT_EQ(rig.view.log, (std::vector<std::string>{"text deviceText", "enabled portList 0",
                                                      "enabled writeButton 1"}));
    EXPECT_EQ(rig.view.offThreadChanges, 0);
    EXPECT_EQ(device.summary().versRequests, 1);
    EXPECT_TRUE(rig.routes->port().isOpen());
}

TEST(AppRoutes, AnUnrecognisedReplyShowsNotFoundAndALaterGoodReplyIsStillFound) {
    FarEnd far;
    Rig rig;
    rig.routes->portChosen(DataValue(far.path()));
    ASSERT_EQ(far.read(4), "VERS");
    far.write("VERS");  // an echo: no space, no device
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.view.text(Control::deviceText) == kNotFound; }));
    EXPECT_TRUE(rig.view.enabled(Control::portList));
    EXPECT_FALSE(rig.view.enabled(Control::writeButton));

    far.write("quorvalinda KVD5 1.1");
    ASSERT_TRUE(rig.waitFound());
    EXPECT_EQ(rig.view.text(Control::deviceText), kFoundKvd5);
    EXPECT_FALSE(rig.view.enabled(Control::portList));
}

// Identification judges the whole reply, however a USB adapter cuts it: through a 16 ms latency
// timer, with the reply sent in two parts, twelve choices in a row all find the device, each
// with exactly one outcome on screen.
TEST(AppRoutes, AReplyCutByAnAdapterIsJudgedWhole) {
    sim::Options options;
    options.latency = 16ms;
    options.fault = sim::Fault::SplitReply;
    options.pause = 5ms;
    sim::Device device(options);
    device.start();
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        Rig rig;  // a window as the user starts it: nothing identified yet
        rig.view.at(Control::deviceText).text = kPrompt;
        rig.routes->portChosen(DataValue(device.portPath()));
        ASSERT_TRUE(
            rig.view.waitFor([&] { return rig.view.text(Control::deviceText) != kPrompt; }));
        rig.view.waitFor([] { return false; }, 100ms);  // anything more the reply brings
        EXPECT_EQ(rig.view.text(Control::deviceText), kFoundKvd5);
        EXPECT_EQ(std::count(rig.view.log.begin(), rig.view.log.end(), "text deviceText"), 1);
    }
}

// However the reply comes (an echo first, cut inside its first word, through adapters that hold
// bytes up to 40 ms), every choice of the port finds the device, with one outcome on screen and
// nothing of the echo in the device text.
class AppRoutesReply : public testing::TestWithParam<test::ReplyCase> {};

TEST_P(AppRoutesReply, FindsTheDeviceOnEveryChoice) {
    const test::ReplyCase& c = GetParam();
    sim::Device device(c.device());
    device.start();
    int found = 0;
    for (int i = 0; i < c.runs; ++i) {
        Rig rig;
        rig.view.at(Control::deviceText).text = kPrompt;
        rig.routes->portChosen(DataValue(device.portPath()));
        if (!rig.view.waitFor([&] { return rig.view.enabled(Control::writeButton); }, 5s)) continue;
        const bool once =
            std::count(rig.view.log.begin(), rig.view.log.end(), "text deviceText") == 1;
        if (rig.view.text(Control::deviceText) == kFoundKvd5 && once) ++found;
    }
    EXPECT_EQ(found, c.runs) << "found on " << found << " of " << c.runs << " choices";
    EXPECT_EQ(device.summary().versRequests, c.runs);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppRoutesReply, testing::ValuesIn(test::replyCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// A stray CR LF after the reply, past the reply's quiet gap: not part of the device text, and
// discarded before the first page, whether "Записать" is clicked at once or once it has come.
TEST(AppRoutes, AStrayLineEndAfterTheReplyIsDiscardedBeforeTheFirstPage) {
    struct Case {
        std::chrono::milliseconds stray;
        std::chrono::milliseconds click;  // after the device is found
    };
    for (const Case& c : {Case{100ms, 0ms}, Case{200ms, 400ms}}) {
        SCOPED_TRACE(c.stray.count());
        const auto image = test::smallImage(3);
        sim::Options options = smallDevice(image);
        options.strayLineEnd = c.stray;
        sim::Device device(options);
        device.start();
        Rig rig(image);
        ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
        EXPECT_EQ(rig.view.text(Control::deviceText), kFoundKvd5);
        rig.view.waitFor([] { return false; }, c.click);  // the user looks before clicking
        rig.routes->writeClicked();
        ASSERT_TRUE(rig.view.waitFor(
            [&] { return rig.view.visible(Control::successLabel) || rig.errorShown(); }));
        EXPECT_TRUE(rig.view.visible(Control::successLabel));
        EXPECT_TRUE(rig.errorHidden());
        ASSERT_TRUE(device.waitDone(10s));
        EXPECT_TRUE(device.summary().complete()) << device.summary().line();
    }
}

// A device that keeps talking after its reply: "Записать" sends nothing and ends on the error
// screen.
TEST(AppRoutes, ALineThatNeverGoesQuietEndsOnTheErrorScreenWithNothingSent) {
    sim::Options options;
    options.fault = sim::Fault::Chatter;
    options.pause = 80ms;
    sim::Device device(options);
    device.start();
    Rig rig;
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    const auto clicked = std::chrono::steady_clock::now();
    rig.routes->writeClicked();
    EXPECT_GE(std::chrono::steady_clock::now() - clicked, kSettleLimit);
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.mainScreenLeft(); }));
    EXPECT_TRUE(rig.errorShown());
    EXPECT_FALSE(rig.view.visible(Control::successLabel));
    EXPECT_EQ(device.summary().bytesReceived, 0u);
    EXPECT_EQ(device.received(), "");
}

// A piece that comes after the identification and before "Записать" (here a CR LF 40 ms after
// the reply) is nobody's answer: no error screen, and the upload that follows succeeds.
TEST(AppRoutes, AStrayPieceBeforeTheClickBringsNoErrorScreen) {
    const auto image = test::smallImage(3);
    sim::Options options = smallDevice(image);
    options.strayLineEnd = 40ms;
    sim::Device device(options);
    device.start();
    Rig rig(image);
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    EXPECT_FALSE(rig.view.waitFor([&] { return rig.errorShown(); }, 300ms));
    EXPECT_TRUE(rig.view.enabled(Control::writeButton));
    rig.routes->writeClicked();
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.view.visible(Control::successLabel); }));
    EXPECT_TRUE(rig.errorHidden());
    ASSERT_TRUE(device.waitDone(10s));
    EXPECT_TRUE(device.summary().complete()) << device.summary().line();
}

TEST(AppRoutes, APortThatDoesNotOpenShowsNotFoundAndAnotherCanBeChosen) {
    sim::Device device(sim::Options{});
    device.start();
    Rig rig;
    for (const std::string name : {"/dev/qv-app-test-no-such-port", "COM1", "relative/port"}) {
        SCOPED_TRACE(name);
        rig.view.at(Control::deviceText).text = kPrompt;
        rig.routes->portChosen(DataValue(name));
        // All of it happens within the choice, on the window's thread.
        EXPECT_EQ(rig.view.text(Control::deviceText), kNotFound);
        EXPECT_EQ(rig.view.pending(), 0u);
        EXPECT_FALSE(rig.routes->port().isOpen());
        EXPECT_TRUE(rig.view.enabled(Control::portList));
    }
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    EXPECT_EQ(rig.view.text(Control::deviceText), kFoundKvd5);
}

TEST(AppRoutes, EveryChoiceClosesThePortFirst) {
    FarEnd first, second;
    Rig rig;
    rig.routes->portChosen(DataValue(first.path()));
    ASSERT_EQ(first.read(4), "VERS");
    // The same entry again: closed and opened again, "VERS" again.
    rig.routes->portChosen(DataValue(first.path()));
    EXPECT_EQ(first.read(4), "VERS");
    // Another entry: the first port is let go before the second is opened.
    rig.routes->portChosen(DataValue(second.path()));
    EXPECT_EQ(second.read(4), "VERS");
    EXPECT_TRUE(first.hungUp());
    EXPECT_EQ(rig.routes->portNameMemory(), DataValue(second.path()));
    EXPECT_EQ(rig.view.text(Control::deviceText), kPrompt) << "an open port changes no text";
}

TEST(AppRoutes, ACompleteUploadEndsOnTheSuccessScreen) {
    sim::Device device(sim::Options{});
    device.start();
    Rig rig;
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    rig.view.log.clear();

    rig.routes->writeClicked();
    // The first page went out inside the click; button and window are disabled right after.
    EXPECT_EQ(rig.view.log, (std::vector<std::string>{"enabled writeButton 0", "window 0"}));
    // The hidden crcEdit follows the session's CRC text: after the click it shows the running
    // CRC of the whole first page at least. The device may have answered by now, and the reader
    // begun the next page, whose texts the click's own changes then bring along first.
    EXPECT_GE(rig.view.crcTexts, 1);
    const std::string shown = rig.view.text(Control::crcEdit);
    std::uint16_t running = 0xFFFF;
    std::size_t through = 0;  // the image's first bytes whose CRC is shown; 0: none
    for (std::size_t i = 0; i < embeddedImage().size() && through == 0; ++i) {
        running = crc16ModbusStep(running, embeddedImage()[i]);
        if (i + 1 >= 256 && formatCrcText(running) == shown) through = i + 1;
    }
    EXPECT_GE(through, 256u) << shown;
    EXPECT_TRUE(rig.ticks->running());

    ASSERT_TRUE(rig.view.waitFor([&] { return rig.view.visible(Control::successLabel); }, 180s));
    ASSERT_TRUE(device.waitDone(30s));
    const sim::Summary summary = device.summary();
    EXPECT_TRUE(summary.complete()) << summary.line();
    EXPECT_EQ(summary.bytesReceived, kImageSize);
    EXPECT_EQ(device.received().substr(kImageSize), "PUSK");

    std::vector<std::int32_t> expected(1015);
    for (std::int32_t i = 0; i < 1015; ++i)
        expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(rig.view.positions, expected);
    // Positions and texts are posted as values, which the window may fold; what shows, hides,
    // enables or disables is posted as a plain change, which it runs each in order.
    EXPECT_EQ(rig.view.postedValues(Control::progressBar), 1015);
    EXPECT_GT(rig.view.postedValues(Control::crcEdit), 0);
    EXPECT_LE(rig.view.postedValues(Control::crcEdit), rig.view.crcTexts);
    for (const Control c :
         {Control::portList, Control::writeButton, Control::okButton, Control::successLabel})
        EXPECT_EQ(rig.view.postedValues(c), 0) << controlName(c);
    EXPECT_FALSE(rig.ticks->running());

    EXPECT_TRUE(rig.mainScreenLeft());
    EXPECT_TRUE(rig.view.visible(Control::successLabel));
    EXPECT_TRUE(rig.errorHidden());
    EXPECT_EQ(rig.routes->errorLatch(), DataValue(0));
    const std::string crc = formatCrcText(crc16Modbus(embeddedImage()));
    EXPECT_EQ(rig.routes->crcEditText(), crc);
    EXPECT_EQ(rig.view.text(Control::crcEdit), crc);
    // A page's worth of texts at a time, or once before another change of the window: never a
    // text a byte. (The click's own changes may take a part of the second page's texts.)
    EXPECT_LE(rig.view.crcTexts, 1016 + rig.view.postedValues(Control::progressBar) +
                                     static_cast<long>(rig.view.log.size()));
    EXPECT_EQ(rig.view.offThreadChanges, 0);
    // The success reaction, in its order, closes the log.
    const std::vector<std::string> tail(rig.view.log.end() - 8, rig.view.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"visible portList 0", "visible deviceText 0",
                                              "visible progressBar 0", "visible writeButton 0",
                                              "visible versionLabel 0", "window 1",
                                              "visible okButton 1", "visible successLabel 1"}));

    rig.routes->okClicked();
    EXPECT_EQ(rig.view.closeRequests, 1);
    rig.routes->closeEvent();
    EXPECT_FALSE(rig.routes->port().isOpen());
}

TEST(AppRoutes, AWrongCrcAtAPageEndsOnTheErrorScreen) {
    const auto image = test::smallImage(5);
    sim::Device device(smallDevice(image, sim::Fault::WrongCrc, 3));
    device.start();
    Rig rig(image);
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    rig.routes->writeClicked();
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.errorShown(); }));

    EXPECT_TRUE(rig.mainScreenLeft());
    EXPECT_FALSE(rig.view.visible(Control::successLabel));
    EXPECT_EQ(rig.view.positions, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(device.summary().bytesReceived, 3u * 256u) << "no page after the mismatch";
    EXPECT_TRUE(rig.routes->errorLatch().isNull());
    const std::vector<std::string> tail(rig.view.log.end() - 10, rig.view.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"visible portList 0", "visible deviceText 0",
                                              "visible progressBar 0", "visible writeButton 0",
                                              "visible versionLabel 0", "window 1",
                                              "visible okButton 1", "visible checkLabel 1",
                                              "visible errorLabel 1", "visible errorIcon 1"}));
}

TEST(AppRoutes, ASilentDeviceEndsOnTheErrorScreenAtTheThirdTick) {
    const auto image = test::smallImage(4);
    sim::Device device(smallDevice(image, sim::Fault::SilentFrom, 2));
    device.start();
    Rig rig(image);
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    rig.routes->writeClicked();
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.view.positions.size() == 1; }));
    ASSERT_TRUE(rig.view.waitFor([&] { return device.summary().bytesReceived == 512; }));

    rig.tick(2);
    rig.view.drain();
    EXPECT_FALSE(rig.view.windowEnabled) << "two silent ticks are not yet a failure";
    EXPECT_TRUE(rig.errorHidden());
    rig.tick(1);
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.errorShown(); }));
    EXPECT_TRUE(rig.mainScreenLeft());
    EXPECT_EQ(rig.view.offThreadChanges, 0);
}

// A window thread that runs nothing while the upload goes on: the units never wait for it, the
// hidden crcEdit only lags, and what waits for the window's thread stays a handful of changes a
// page instead of one for every byte. Once the thread runs, the window ends as usual.
TEST(AppRoutes, AWindowThreadThatFallsBehindHoldsTheUploadUpInNoWay) {
    const auto image = test::smallImage(12);
    sim::Device device(smallDevice(image));
    device.start();
    Rig rig(image);
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    rig.routes->writeClicked();
    ASSERT_TRUE(device.waitDone(60s)) << "the upload waited for the window";
    EXPECT_TRUE(device.summary().complete()) << device.summary().line();
    EXPECT_EQ(rig.routes->crcEditText(), formatCrcText(crc16Modbus(image)));
    // The changes that waited: 11 positions, at most one crcEdit refresh, the success screen.
    EXPECT_LE(rig.view.pending(), 11u + 1u + 8u);

    ASSERT_TRUE(rig.view.waitFor([&] { return rig.view.visible(Control::successLabel); }));
    EXPECT_EQ(rig.view.text(Control::crcEdit), formatCrcText(crc16Modbus(image)));
    EXPECT_EQ(rig.view.positions.size(), 11u);
    EXPECT_TRUE(rig.mainScreenLeft());
    EXPECT_TRUE(rig.errorHidden());
    EXPECT_EQ(rig.view.offThreadChanges, 0);
}

// The one test on the real 1000 ms timer: a device that never answers the first page.
TEST(AppRoutes, RealTimeSilenceEndsOnTheErrorScreen) {
    const auto image = test::smallImage(2);
    sim::Device device(smallDevice(image, sim::Fault::SilentFrom, 1));
    device.start();
    Rig rig(image, std::make_unique<TickTimer>());
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    rig.routes->writeClicked();
    EXPECT_FALSE(rig.view.windowEnabled);
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.errorShown(); }, 30s));
    EXPECT_TRUE(rig.mainScreenLeft());
    EXPECT_TRUE(rig.view.positions.empty());
}

// A line that goes away mid-upload shows the error screen at once: the ticks here are given by
// hand, and none is.
TEST(AppRoutes, AHangUpMidUploadEndsOnTheErrorScreenWithoutATick) {
    const auto image = test::smallImage(4);
    sim::Device device(smallDevice(image, sim::Fault::HangUp, 2));
    device.start();
    Rig rig(image);
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    rig.routes->writeClicked();
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.errorShown(); }, 10s));
    EXPECT_TRUE(rig.mainScreenLeft());
}

TEST(AppRoutes, AFailedAfterFinishedKeepsTheSuccessScreen) {
    const auto image = test::smallImage(3);
    sim::Device device(
        smallDevice(image, sim::Fault::PuskReply));  // answers "PUSK" with "OK" CR LF
    device.start();
    Rig rig(image);
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    rig.routes->writeClicked();
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.view.visible(Control::successLabel); }));
    // The reply to "PUSK" is a second leave-the-main-screen with hidden error controls.
    ASSERT_TRUE(rig.view.waitFor([&] {
        return std::count(rig.view.log.begin(), rig.view.log.end(), "visible okButton 1") == 2;
    }));
    rig.view.waitFor([&] { return rig.view.log.back() == "visible errorIcon 0"; }, 5s);
    EXPECT_EQ(rig.view.log.back(), "visible errorIcon 0");
    EXPECT_TRUE(rig.mainScreenLeft());
    EXPECT_TRUE(rig.view.visible(Control::successLabel));
    EXPECT_TRUE(rig.errorHidden());
}

// The success screen claims that the device was started: it comes only once "PUSK" has left.
// A line that takes nothing after the final answer holds "PUSK", and the error screen follows.
struct StartCase {
    const char* name;
    sim::Fault fault;
    bool success;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class AppRoutesStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(AppRoutesStart, TheSuccessScreenOnlyOnceTheStartCommandLeft) {
    const auto image = test::smallImage(3);
    sim::Options options = smallDevice(image, GetParam().fault, 3);
    options.pause = 5s;  // the line stays stopped until the test is over
    sim::Device device(options);
    device.start();
    Rig rig(image);
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    rig.routes->writeClicked();
    // The last screen: success, or the error screen once "PUSK" did not leave.
    ASSERT_TRUE(rig.view.waitFor(
        [&] {
            return rig.mainScreenLeft() &&
                   (GetParam().success ? rig.view.visible(Control::successLabel)
                                       : rig.errorShown());
        },
        10s));
    if (GetParam().success) {
        ASSERT_TRUE(device.waitDone(5s));
    }
    // The verdict's screen as a whole, not the first of its changes.
    ASSERT_TRUE(rig.view.waitFor(
        [&] {
            return GetParam().success ? rig.view.visible(Control::successLabel) : rig.errorShown();
        },
        10s));

    EXPECT_EQ(rig.view.visible(Control::successLabel), GetParam().success);
    EXPECT_EQ(rig.errorShown(), !GetParam().success);
    EXPECT_EQ(rig.routes->errorLatch().isNull(), !GetParam().success);
    EXPECT_EQ(rig.view.positions, (std::vector<std::int32_t>{1, 2}));
    const sim::Summary summary = device.summary();
    EXPECT_TRUE(summary.finalAnswerSent);
    EXPECT_TRUE(summary.imageMatches) << summary.line();
    EXPECT_EQ(summary.puskReceived, GetParam().success) << summary.line();
    EXPECT_FALSE(rig.ticks->running());
}

INSTANTIATE_TEST_SUITE_P(Cases, AppRoutesStart,
                         ::testing::Values(StartCase{"ANormalDevice", sim::Fault::None, true},
                                           StartCase{"ALineThatStopsAfterTheFinalAnswer",
                                                     sim::Fault::StopReading, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// A device that goes away right after its final answer (a USB device that resets): "PUSK"
// finds no line, and the error screen follows.
TEST(AppRoutes, ADeviceGoneRightAfterItsFinalAnswerEndsOnTheErrorScreen) {
    const auto image = test::smallImage(1);
    FarEnd far(FarEnd::Hold::Line);
    Rig rig(image);
    ASSERT_TRUE(rig.identifyOn(far));
    rig.routes->writeClicked();
    ASSERT_EQ(far.read(256), std::string(image.begin(), image.end()));
    // The line takes nothing from the final answer on, until the device is gone: once the
    // final answer has been judged (the ticks stop right before "PUSK" goes out), the far end
    // hangs up.
    ASSERT_EQ(::tcflow(far.slave(), TCOOFF), 0);
    const std::uint16_t crc = crc16Modbus(image);
    far.write(std::string{static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF), 'F', 'Z'});
    ASSERT_TRUE(rig.view.waitFor([&] { return !rig.ticks->running(); }, 10s));
    far.hangUp();

    ASSERT_TRUE(rig.view.waitFor([&] { return rig.errorShown(); }, 10s));
    rig.view.drain();
    EXPECT_TRUE(rig.mainScreenLeft());
    EXPECT_FALSE(rig.view.visible(Control::successLabel));
    EXPECT_TRUE(rig.routes->errorLatch().isNull());
}

// Failed is the end of the upload: the right final answer after it sends no "PUSK", and the
// success text never joins the error screen.
TEST(AppRoutes, AnAnswerAfterFailedSendsNothingAndTheErrorScreenStays) {
    const auto image = test::smallImage(1);
    FarEnd far;
    Rig rig(image);
    ASSERT_TRUE(rig.identifyOn(far));
    rig.routes->writeClicked();
    ASSERT_EQ(far.read(256), std::string(image.begin(), image.end()));

    far.write("????");  // a mismatch of the final answer's length
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.errorShown(); }));
    const std::uint16_t crc = crc16Modbus(image);
    far.write(std::string{static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF), 'F', 'Z'});
    EXPECT_EQ(far.read(4, 1s), "") << "nothing is sent after the failure";
    rig.view.drain();
    EXPECT_FALSE(rig.view.visible(Control::successLabel));
    EXPECT_TRUE(rig.errorShown());
    EXPECT_TRUE(rig.mainScreenLeft());
    EXPECT_TRUE(rig.routes->errorLatch().isNull());
}

TEST(AppRoutes, AFailedDuringTheClickLeavesTheWindowEnabled) {
    const auto image = test::smallImage(1);
    FarEnd far;
    Rig rig(image);
    ASSERT_TRUE(rig.identifyOn(far));
    rig.view.log.clear();
    // The far end answers the first byte at once, while the click is still sending the page.
    std::thread device([&] {
        if (far.read(1).size() == 1) far.write("no!!");  // the final answer's length
    });
    rig.routes->writeClicked();
    device.join();
    ASSERT_TRUE(rig.view.waitFor([&] { return rig.errorShown(); }));
    EXPECT_TRUE(rig.view.windowEnabled);
    EXPECT_EQ(rig.view.log.front(), "enabled writeButton 0");
    EXPECT_EQ(rig.view.log[1], "window 0");
    EXPECT_EQ(rig.view.offThreadChanges, 0);
}

TEST(AppRoutes, AfterTheCloseEventNothingReachesTheWindow) {
    const auto image = test::smallImage(2);
    FarEnd far;
    Rig rig(image);
    rig.routes->portChosen(DataValue(far.path()));
    ASSERT_EQ(far.read(4), "VERS");
    far.write("QUORVALINDA KVD5 1.1");
    // Three changes wait for the window's thread when the window closes.
    ASSERT_TRUE(rig.view.waitPending(3));
    rig.routes->closeEvent();
    rig.routes->switchDeliveryOffForGood();
    EXPECT_FALSE(rig.routes->port().isOpen());
    EXPECT_TRUE(far.hungUp());
    rig.view.drain();
    EXPECT_TRUE(rig.view.log.empty()) << rig.view.log.front();
    EXPECT_EQ(rig.view.text(Control::deviceText), kPrompt);
    // Later events are dropped where they are fired.
    rig.routes->writeClicked();
    rig.routes->portChosen(DataValue(far.path()));
    EXPECT_FALSE(rig.routes->port().isOpen());
    EXPECT_EQ(rig.view.pending(), 0u);
    EXPECT_TRUE(rig.view.log.empty());
}

TEST(AppRoutes, TicksAfterTheCloseEventAreDropped) {
    const auto image = test::smallImage(2);
    sim::Device device(smallDevice(image, sim::Fault::SilentFrom, 1));
    device.start();
    Rig rig(image);
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    rig.routes->writeClicked();
    rig.routes->closeEvent();
    rig.routes->switchDeliveryOffForGood();
    rig.view.log.clear();
    ASSERT_TRUE(rig.ticks->running());
    rig.tick(3);
    EXPECT_EQ(rig.view.pending(), 0u);
    rig.view.drain();
    EXPECT_TRUE(rig.view.log.empty());
    EXPECT_TRUE(rig.errorHidden());
}

// ---- the upload guard: a build with the placeholder image writes only the simulated device --

struct GuardCase {
    const char* name;
    bool placeholderImage;
    // The port judgement; empty: serial's own, which takes a pseudo-terminal for simulated.
    std::function<bool(const std::string&)> simulatedPort;
    bool refused;
};

void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

class AppRoutesGuard : public ::testing::TestWithParam<GuardCase> {};

// The device on a real pseudo-terminal; where the guard is to take it for a real port, the
// test gives the guard a judgement that says so.
TEST_P(AppRoutesGuard, ARefusedPortGetsAMessageAndNothingElse) {
    const auto& c = GetParam();
    const auto image = test::smallImage(2);
    sim::Device device(smallDevice(image));
    device.start();
    UploadGuard guard;
    guard.placeholderImage = c.placeholderImage;
    if (c.simulatedPort) guard.simulatedPort = c.simulatedPort;
    Rig rig(image, nullptr, guard);

    // Identification works as before, whatever the port.
    ASSERT_TRUE(rig.chooseAndFind(device.portPath()));
    EXPECT_EQ(rig.view.text(Control::deviceText), kFoundKvd5);
    rig.view.log.clear();
    std::vector<test::FakeView::ControlState> before;
    for (int i = 0; i < kControlCount; ++i)
        before.push_back(rig.view.at(static_cast<Control>(i)));

    rig.routes->writeClicked();
    if (!c.refused) {
        EXPECT_TRUE(rig.view.messages.empty());
        ASSERT_TRUE(rig.view.waitFor([&] { return rig.view.visible(Control::successLabel); }));
        ASSERT_TRUE(device.waitDone(10s));
        EXPECT_TRUE(device.summary().complete()) << device.summary().line();
        return;
    }
    // One message box, on the window's thread, that says why and how to build otherwise.
    ASSERT_EQ(rig.view.messages.size(), 1u);
    EXPECT_EQ(rig.view.messages[0].first, "Quorvalinda bootloader");
    EXPECT_EQ(rig.view.messages[0].second,
              std::string(kPlaceholderRefusal) + "\n\n" + std::string(kPlaceholderHint));
    EXPECT_NE(rig.view.messages[0].second.find("-DQUORVALINDA_FIRMWARE_IMAGE="), std::string::npos);
    EXPECT_EQ(rig.view.offThreadChanges, 0);
    // Nothing else: no control changed, the window stays enabled, no tick runs, no byte goes.
    EXPECT_EQ(rig.view.log, (std::vector<std::string>{"message Quorvalinda bootloader"}));
    for (int i = 0; i < kControlCount; ++i) {
        const auto& now = rig.view.at(static_cast<Control>(i));
        EXPECT_EQ(now.visible, before[static_cast<std::size_t>(i)].visible) << i;
        EXPECT_EQ(now.enabled, before[static_cast<std::size_t>(i)].enabled) << i;
        EXPECT_EQ(now.text, before[static_cast<std::size_t>(i)].text) << i;
    }
    EXPECT_TRUE(rig.view.windowEnabled);
    EXPECT_FALSE(rig.ticks->running());
    EXPECT_EQ(rig.view.crcTexts, 0);
    rig.view.waitFor([] { return false; }, 200ms);
    EXPECT_EQ(device.summary().bytesReceived, 0u);
    EXPECT_EQ(device.received(), "");
    EXPECT_TRUE(rig.view.log.size() == 1u && rig.view.positions.empty());

    // A second click says it again; the user can still close the window.
    rig.routes->writeClicked();
    EXPECT_EQ(rig.view.messages.size(), 2u);
    rig.routes->closeEvent();
    EXPECT_FALSE(rig.routes->port().isOpen());
    EXPECT_EQ(device.summary().bytesReceived, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppRoutesGuard,
    ::testing::Values(
        GuardCase{"PlaceholderToARealPort", true, [](const std::string&) { return false; }, true},
        GuardCase{"PlaceholderToThePseudoTerminal", true, nullptr, false},
        GuardCase{"RealImageToARealPort", false, [](const std::string&) { return false; }, false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace qv
