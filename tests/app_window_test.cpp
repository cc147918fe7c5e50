// The Qt window on the offscreen platform: the initial screen, the controls' own behaviour, and
// whole runs through the window against the simulated device.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/controls.h"
#include "app/main_window.h"
#include "app/program.h"
#include "app/routes.h"
#include "core/text1251.h"
#include "resources/resources.h"
#include "sim/sim.h"
#include "support/fake_view.h"
#include "support/manual_ticks.h"
#include "support/window_oracle.h"
#include "upload/page_transfer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

const QString kPrompt = QStringLiteral("Выберите порт с подключённым устройством.");

// The window on a system whose only ports are the given paths.
struct Window {
    // Builds the window without showing it, so a test that needs it on screen calls start()
    // itself. The tick source passes into the window's hands here.
    explicit Window(const std::vector<std::string>& ports) {
        auto manual = std::make_unique<test::ManualTicks>();
        // The plain pointer has to be taken before the move in the next statement, since `manual`
        // is null afterwards.
        ticks = manual.get();
        window = std::make_unique<MainWindow>(std::move(manual), test::onlyPorts(noPorts, ports));
    }

    // Gives a control as the class the test expects. A control of another class comes out as null,
    // because the cast is checked at run time. With the default QWidget the result is simply the
    // control itself.
    template <class T = QWidget>
    T* get(Control c) {
        return dynamic_cast<T*>(window->control(c));
    }
    QComboBox* portList() { return get<QComboBox>(Control::portList); }
    QLineEdit* deviceText() { return get<QLineEdit>(Control::deviceText); }
    QPushButton* writeButton() { return get<QPushButton>(Control::writeButton); }
    QPushButton* okButton() { return get<QPushButton>(Control::okButton); }
    // Asks for the control's own hidden flag and not isVisible(), which is false for every child
    // of a window not yet on screen. That way the answer also holds in tests that never call
    // start().
    bool shown(Control c) { return !window->control(c)->isHidden(); }

    // Declared before `window`, so it is destroyed after it: the directory handed to onlyPorts()
    // outlives the window that was built from it.
    test::ScratchDir noPorts;
    test::ManualTicks* ticks = nullptr;
    std::unique_ptr<MainWindow> window;
};

// Tries the four classes that carry text in turn. Any other control, such as the progress bar,
// gives a null QString, which compares equal to an empty one, so callers can compare every control
// in the same way.
QString textOf(QWidget* w) {
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    return {};
}

TEST(AppWindow, TheInitialScreen) {
    // The far ends are declared before the window and so outlive it: the ports do not vanish while
    // the window may still use them.
    test::FarEnd a, b;
    Window w({a.path(), b.path()});
    MainWindow& win = *w.window;
    win.start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));

    EXPECT_EQ(win.windowTitle(), QStringLiteral("Quorvalinda bootloader"));
    EXPECT_EQ(win.size(), QSize(497, 136));
    EXPECT_EQ(win.minimumSize(), win.maximumSize()) << "the frame cannot be resized";
    EXPECT_EQ(win.pos(), QPoint(200, 200));
    EXPECT_FALSE(win.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(win.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(win.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(win.isEnabled());
    EXPECT_EQ(win.palette().color(QPalette::Window), win.palette().color(QPalette::Button));

    // Checks each control against its row in the table. The name in the trace tells which row
    // failed, as the expectations themselves show only values.
    for (const test::ExpectedControl& e : test::kExpectedControls) {
        SCOPED_TRACE(controlName(e.control));
        QWidget* c = win.control(e.control);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->pos(), QPoint(e.left, e.top));
        // A control sized to its text depends on the font's metrics on this machine, so it is held
        // against its own size hint; the others have fixed numbers.
        if (e.sizing == test::Sizing::toText)
            EXPECT_EQ(c->size(), c->sizeHint());
        else
            EXPECT_EQ(c->size(), QSize(e.width, e.height));
        // A label breaks its lines at the LF.
        EXPECT_EQ(textOf(c),
                  QString::fromUtf8(e.text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        EXPECT_EQ(!c->isHidden(), e.visible);
        EXPECT_EQ(c->isEnabled(), e.enabled);
        // A point size of 0 or less in the table means that the row says nothing about the font,
        // and the three font checks are left out.
        if (e.pointSize > 0) {
            EXPECT_EQ(c->font().family(), QStringLiteral("MS Sans Serif"));
            EXPECT_EQ(c->font().pointSize(), e.pointSize);
            EXPECT_EQ(c->font().bold(), e.bold);
        }
        if (auto* label = qobject_cast<QLabel*>(c)) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_EQ(bool(label->alignment() & Qt::AlignHCenter), e.centred);
        }
    }

    // The CRC row lies wholly below the client area.
    for (const Control c : {Control::crcEdit, Control::crcReceivedLabel, Control::crcLabel})
        EXPECT_FALSE(win.rect().intersects(win.control(c)->geometry())) << controlName(c);

    // The port list: the listing in its order, nothing selected, nothing in the edit field.
    QComboBox* list = w.portList();
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->itemText(0).toStdString(), a.path());
    EXPECT_EQ(list->itemText(1).toStdString(), b.path());
    // An index of -1 means no entry is selected. An editable list can show text without a
    // selection, so the empty text is checked separately.
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->currentText(), QString());
    EXPECT_TRUE(list->isEditable());
    EXPECT_EQ(list->maxVisibleItems(), 8);
    EXPECT_EQ(list->insertPolicy(), QComboBox::NoInsert);

    auto* bar = w.get<QProgressBar>(Control::progressBar);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 1015);
    EXPECT_EQ(bar->value(), 0);

    EXPECT_TRUE(w.deviceText()->isReadOnly());
    EXPECT_EQ(w.deviceText()->palette().color(QPalette::Base),
              win.palette().color(QPalette::Midlight));

    // Creation order is stacking order: the icon lies over the error text.
    const auto& children = win.children();
    EXPECT_GT(children.indexOf(win.control(Control::errorIcon)),
              children.indexOf(win.control(Control::errorLabel)));

    // Nothing was opened or written.
    EXPECT_FALSE(win.routes().port().isOpen());
    // Asking for one byte is enough: a single byte sent by the window would make this differ from
    // the empty string. The 100 ms bound is what the check costs when all is well.
    EXPECT_EQ(a.read(1, 100ms), "");
}

TEST(AppWindow, ClosingRightAfterStartWritesNothing) {
    test::FarEnd a;
    Window w({a.path()});
    w.window->start();
    // The test gives the event loop no turn of its own between start() and close(), so work left
    // for a later turn has not been waited for. The checks after it show that closing at this
    // point still leaves the port silent and nothing being delivered.
    EXPECT_TRUE(w.window->close());
    EXPECT_FALSE(w.window->isVisible());
    EXPECT_FALSE(w.window->routes().delivering());
    EXPECT_EQ(a.read(1, 100ms), "");
}

TEST(AppWindow, TheIconAndTheErrorSign) {
    Window w({});
    const QList<QSize> sizes = w.window->windowIcon().availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));

    auto* icon = w.get<PictureControl>(Control::errorIcon);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->picture().size(), QSize(290, 290));
    EXPECT_EQ(icon->picture().depth(), 32);

    // The control is 15 by 14 pixels, so x runs from 0 to 14 and y from 0 to 13; column 14 is the
    // one the 14-pixel sign leaves free.
    const QImage drawn = icon->rendered();
    ASSERT_EQ(drawn.size(), QSize(15, 14));
    // rgb() gives an opaque colour, with alpha 255, so the pixel comparisons below also require
    // the free column to be drawn opaque and not left transparent.
    const QRgb face = icon->palette().color(QPalette::Button).rgb();
    // The sign fills 14 by 14 from the left; the free column shows the control's colour.
    for (int y = 0; y < 14; ++y) {
        EXPECT_EQ(drawn.pixel(14, y), face) << y;
        EXPECT_NE(drawn.pixel(0, y), face) << y;
    }
    // Red at the sign's edge, the light cross at its centre.
    const QColor edge = drawn.pixelColor(7, 1);
    EXPECT_GT(edge.red(), 2 * edge.green());
    const QColor centre = drawn.pixelColor(6, 6);
    EXPECT_GT(centre.green(), 120);

    // With a null image only the background may be painted. `face` comes from the icon's palette,
    // so this also relies on a control without a parent having the same button colour as one
    // inside the window.
    PictureControl empty(QImage(), nullptr);
    empty.resize(15, 14);
    const QImage blank = empty.rendered();
    // ASSERT stops at the first wrong pixel, where EXPECT could report up to 210 of them.
    for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 15; ++x)
            ASSERT_EQ(blank.pixel(x, y), face);
}

TEST(AppWindow, TheDockedLabelsTakeTheirPlacesOnlyWhileShown) {
    Window w({});
    MainWindow& win = *w.window;
    QWidget* error = win.control(Control::errorLabel);
    QWidget* check = win.control(Control::checkLabel);

    // Shown alone, the check label sits at the very top. When the error label is shown too it
    // takes that place, and the check label moves down by exactly the error label's height.
    win.setVisible(Control::checkLabel, DataValue(1));
    EXPECT_EQ(check->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(check->width(), 497);

    win.setVisible(Control::errorLabel, DataValue("0"));  // a string is true
    EXPECT_EQ(error->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(error->width(), 497);
    // The text wraps at the window's width of 497, so the height is the one the label itself
    // reports for that width and not a fixed number, which would depend on the font.
    EXPECT_EQ(error->height(), error->heightForWidth(497)) << "its height follows its text";
    EXPECT_GT(error->height(), 0);
    EXPECT_EQ(check->geometry().topLeft(), QPoint(0, error->height()));
    EXPECT_EQ(check->height(), check->heightForWidth(497));
    // The icon keeps its own place, over the error text.
    EXPECT_EQ(win.control(Control::errorIcon)->geometry(), QRect(80, 3, 15, 14));
}

TEST(AppWindow, ThePositionIsClippedToTheBarsRange) {
    Window w({});
    auto* bar = w.get<QProgressBar>(Control::progressBar);
    // QProgressBar ignores a value outside its range and keeps the old one, so the clipping has to
    // happen before the bar gets it. The order of the cases shows this: -5 comes after 500 and
    // must give 0, where an ignored value would leave 500.
    const std::vector<std::pair<int, int>> cases = {{1, 1},     {1015, 1015}, {2000, 1015},
                                                    {500, 500}, {-5, 0},      {0, 0}};
    for (const auto& [given, shown] : cases) {
        w.window->setPosition(given);
        EXPECT_EQ(bar->value(), shown) << given;
    }
}

TEST(AppWindow, TheViewTakesValuesByTheirTruth) {
    Window w({});
    MainWindow& win = *w.window;
    // Only the integer 0 counts as false. A default-constructed value, the negative number, the
    // string "0" and even the empty string all count as true.
    const std::vector<std::pair<DataValue, bool>> cases = {
        {DataValue(0), false}, {DataValue(), true},   {DataValue("0"), true},
        {DataValue(1), true},  {DataValue(-1), true}, {DataValue(""), true}};
    for (const auto& [value, truth] : cases) {
        win.setEnabled(Control::writeButton, value);
        // isEnabledTo() leaves the window's own state out of the answer. The first case ends with
        // the window disabled, so in the second one plain isEnabled() would be false for the
        // button although it had just been enabled.
        EXPECT_EQ(w.writeButton()->isEnabledTo(&win), truth) << value.text();
        win.setVisible(Control::okButton, value);
        EXPECT_EQ(w.shown(Control::okButton), truth) << value.text();
        win.setWindowEnabled(value);
        EXPECT_EQ(win.isEnabled(), truth) << value.text();
    }
}

TEST(AppWindow, ADisabledWindowCannotBeClosed) {
    test::FarEnd far;
    Window w({});
    MainWindow& win = *w.window;
    win.start();
    // The port is handed straight to the routes; the list is empty here, so choosing does not
    // depend on the path being an entry.
    win.routes().portChosen(DataValue(far.path()));
    ASSERT_EQ(far.read(4), "VERS");
    // Disabling the window stands for a write in progress: close() must then be refused with the
    // port still open. Enabling it again shows that the refusal came from that state alone.
    win.setWindowEnabled(DataValue(0));
    EXPECT_FALSE(win.close());
    EXPECT_TRUE(win.isVisible());
    EXPECT_TRUE(win.routes().port().isOpen());
    win.setWindowEnabled(DataValue(1));
    EXPECT_TRUE(win.close());
    EXPECT_FALSE(win.routes().port().isOpen()) << "the close event closes the port";
    EXPECT_TRUE(far.hungUp());
}

TEST(AppWindow, DeviceTextIsWindows1251ShownAsPlainText) {
    test::FarEnd far;
    Window w({far.path()});
    w.window->start();
    w.window->routes().portChosen(DataValue(far.path()));
    ASSERT_EQ(far.read(4), "VERS");
    far.write("QUORVALINDA <b>\xCA\xC2\xC4</b> 1.1");  // "КВД" in Windows-1251
    // The first word of the reply is dropped, the second becomes the device name and the last the
    // version. The tags must appear letter for letter, which shows that the name is not read as
    // rich text, and the three bytes must come out as Cyrillic letters.
    const QString expected = QStringLiteral("Устройство: <b>КВД</b>   Текущая версия ПО: 1.1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceText()->text() == expected; }, 30000))
        << w.deviceText()->text().toStdString();
    // QLineEdit::setText() leaves the cursor at the end, which would scroll a long text so that
    // its beginning is cut off. Position 0 means the cursor was put back afterwards.
    EXPECT_EQ(w.deviceText()->cursorPosition(), 0) << "the start of the text is in view";
}

TEST(AppWindow, ArrowKeysChooseAPortOnTheNextTurnOfTheLoop) {
    test::FarEnd far;
    Window w({far.path()});
    w.window->start();
    QComboBox* list = w.portList();
    list->setFocus();
    // keyClick() delivers the key before it returns. The index and the text have therefore changed
    // by the next line, while the port is still closed, and it opens only once qWaitFor() below
    // runs the event loop.
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(list->currentText().toStdString(), far.path());
    EXPECT_FALSE(w.window->routes().port().isOpen()) << "the choice is handled later";
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.window->routes().port().isOpen(); }, 10000));
    EXPECT_EQ(far.read(4), "VERS");
    EXPECT_EQ(w.window->routes().portNameMemory(), DataValue(far.path()));
}

TEST(AppWindow, AMouseChoiceInTheOpenedListChoosesAPort) {
    test::FarEnd a, b;
    Window w({a.path(), b.path()});
    w.window->start();
    QComboBox* list = w.portList();
    list->showPopup();
    QAbstractItemView* view = list->view();
    // The row's rectangle and the click on it mean something only once the popup is laid out and
    // on screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 5000));
    // Row 1 is the second entry, port `b`. Choosing it and not the first shows that the clicked
    // row decides which port is opened; `a` is read at the end to show that it stayed silent.
    const QRect item = view->visualRect(list->model()->index(1, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.window->routes().port().isOpen(); }, 10000));
    EXPECT_EQ(b.read(4), "VERS");
    EXPECT_EQ(list->currentIndex(), 1);
    EXPECT_EQ(a.read(1, 100ms), "");
}

// A long port name is shown whole in the opened list, which grows for it; the field keeps its
// place and size.
TEST(AppWindow, TheOpenedListIsAsWideAsItsLongestName) {
    Window w({});
    QComboBox* list = w.portList();
    const QRect field = list->geometry();
    const std::string longName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    // Neither name has to exist as a device, since entries are only listed here and none is
    // chosen.
    w.window->addEntry("COM3");
    w.window->addEntry(longName);
    list->showPopup();
    QAbstractItemView* view = list->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 5000));
    const int text = view->fontMetrics().horizontalAdvance(QString::fromStdString(longName));
    // The viewport is measured and not the whole view, because the frame takes up width in which
    // no text can be drawn.
    EXPECT_GE(view->viewport()->width(), text) << "the name is cut";
    EXPECT_GT(view->width(), field.width());
    EXPECT_EQ(list->geometry(), field);
    list->hidePopup();
}

TEST(AppWindow, TypingIntoThePortListChoosesNothing) {
    test::FarEnd far;
    Window w({far.path()});
    w.window->start();
    QComboBox* list = w.portList();
    list->setFocus();
    // The typed text equals the one existing entry in full, the case in which a match could most
    // easily be taken for a choice. Return and the loss of focus, the two usual ends of an edit,
    // must not turn it into one either.
    QTest::keyClicks(list, QString::fromStdString(far.path()));
    QTest::keyClick(list, Qt::Key_Return);
    QTest::keyClick(w.deviceText(), Qt::Key_Tab);
    w.deviceText()->setFocus();  // leaving the field finishes the editing
    // A choice is handled on a later turn of the event loop, so the loop has to run for a while.
    // Checking at once would find the port closed even if a choice had been made.
    QTest::qWait(200);
    EXPECT_FALSE(w.window->routes().port().isOpen());
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->count(), 1) << "typed text never becomes an entry";
    EXPECT_EQ(far.read(1, 100ms), "");
}

TEST(AppWindow, ArrowAndPageKeysMoveTheFocusWhereTheControlLeavesThem) {
    Window w({});
    MainWindow& win = *w.window;
    win.start();
    // A disabled control takes no focus, so the button is enabled to give the keys that go
    // backwards somewhere to land.
    win.setEnabled(Control::writeButton, DataValue(1));
    // hasFocus() is true only inside the active window, and the offscreen platform has no user to
    // activate one.
    QApplication::setActiveWindow(&win);
    w.deviceText()->setFocus();
    ASSERT_TRUE(w.deviceText()->hasFocus());
    // The edit field uses Left and Right itself; Up, Down and the page keys it leaves.
    QTest::keyClick(w.deviceText(), Qt::Key_Right);
    EXPECT_TRUE(w.deviceText()->hasFocus());
    QTest::keyClick(w.deviceText(), Qt::Key_Down);
    EXPECT_TRUE(w.portList()->hasFocus());
    w.deviceText()->setFocus();
    QTest::keyClick(w.deviceText(), Qt::Key_PageDown);
    EXPECT_TRUE(w.portList()->hasFocus());
    w.deviceText()->setFocus();
    QTest::keyClick(w.deviceText(), Qt::Key_Up);
    EXPECT_TRUE(w.writeButton()->hasFocus());
    // Together with the keys above this fixes the order of the focus chain as button, text field,
    // port list: Tab goes from the button to the field, Backtab returns, and Down goes on from the
    // field to the list.
    QTest::keyClick(w.writeButton(), Qt::Key_Tab);
    EXPECT_TRUE(w.deviceText()->hasFocus());
    QTest::keyClick(w.deviceText(), Qt::Key_Backtab);
    EXPECT_TRUE(w.writeButton()->hasFocus());
}

// The focused control disabled or hidden: the focus waits with the window until the same
// reaction enables or shows a control that takes it ("Записать" once the device is found, "OK"
// on the last screens); with none, Tab takes it on from the window.
TEST(AppWindow, TheFocusGoesToTheControlThatTheReactionMakesAvailable) {
    // One call on the window: {portList, false, 0} disables the list, and {okButton, true, 1}
    // shows the button.
    struct Step {
        Control control;
        bool visible;  // else enabled
        int value;
    };
    struct Case {
        const char* name;
        Control focused;
        std::vector<Step> steps;
        Control expected;
    };
    // In the first case the focused list is disabled before the button is enabled. In the second
    // the button is disabled and then hidden, and two more controls go before "OK" appears, so the
    // focus has to wait through several steps without settling on a control about to vanish.
    const std::vector<Case> cases = {
        {"device found",
         Control::portList,
         {{Control::portList, false, 0}, {Control::writeButton, false, 1}},
         Control::writeButton},
        {"a screen left from the button",
         Control::writeButton,
         {{Control::writeButton, false, 0},
          {Control::portList, true, 0},
          {Control::deviceText, true, 0},
          {Control::writeButton, true, 0},
          {Control::okButton, true, 1}},
         Control::okButton},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window w({});
        MainWindow& win = *w.window;
        win.start();
        QApplication::setActiveWindow(&win);
        // setFocus() gives a disabled control no focus, so the starting control is enabled first;
        // otherwise the assertion below would stop the case before its steps run.
        win.setEnabled(c.focused, DataValue(1));
        win.control(c.focused)->setFocus();
        ASSERT_TRUE(win.control(c.focused)->hasFocus());
        // No event loop runs between these steps and the check, so the focus must have moved
        // within the calls themselves.
        for (const Step& step : c.steps) {
            if (step.visible)
                win.setVisible(step.control, DataValue(step.value));
            else
                win.setEnabled(step.control, DataValue(step.value));
        }
        EXPECT_TRUE(win.control(c.expected)->hasFocus())
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                            : "no focus");
    }
}

TEST(AppWindow, AControlDisabledWithTheFocusLeavesItWithTheWindowForTab) {
    Window w({});
    MainWindow& win = *w.window;
    win.start();
    QApplication::setActiveWindow(&win);
    w.portList()->setFocus();
    ASSERT_TRUE(w.portList()->hasFocus());
    win.setEnabled(Control::portList, DataValue(0));
    // Qt by itself passes the focus to the next control when the focused one is disabled. Here no
    // widget may have it.
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    // A line edit selects its whole text when the focus reaches it by Tab order, so a selection
    // would betray that the focus had passed through the field on the way.
    EXPECT_FALSE(w.deviceText()->hasSelectedText());
    // Tab takes the focus on from the window.
    QTest::keyClick(&win, Qt::Key_Tab);
    EXPECT_TRUE(w.deviceText()->hasFocus());
}

// Values posted from another thread in a burst, between the changes that show and hide: each
// change that shows or hides finds every value posted before it applied, and the last value
// is shown in the end.
TEST(AppWindow, ABurstOfValuesFromAnotherThreadEndsWithTheLastOneAndKeepsTheOrder) {
    Window w({});
    MainWindow& win = *w.window;
    MainView& view = win;
    auto* bar = w.get<QProgressBar>(Control::progressBar);
    // Filled by the posted calls and read by the wait below, and never touched by the posting
    // thread itself, so it needs no lock.
    std::vector<std::pair<int, int>> seen;  // (the value posted last before, the bar's value)
    std::thread other([&] {
        // The remainder by 1016 keeps the values within the bar's 0 to 1015. Every 500th turn
        // posts a visibility change, six in all: 500 shows the button, 1000 hides it, and so on
        // until 3000 hides it. At 1500, for example, the pair must be (484, 484).
        for (int i = 1; i <= 3000; ++i) {
            // `i` is captured by value, because the call may run long after the loop has moved on.
            view.postValue(Control::progressBar, [&win, i] { win.setPosition(i % 1016); });
            if (i % 500 == 0)
                view.post([&, i] {
                    win.setVisible(Control::okButton, DataValue(i % 1000 == 0 ? 0 : 1));
                    seen.emplace_back(i % 1016, bar->value());
                });
        }
    });
    // The thread is joined before the event loop here gets a turn, so posting must not wait for
    // the window's thread, or this would hang. It also means the whole burst is queued before the
    // loop below takes it up.
    other.join();
    // Both conditions are needed: six visibility changes must have run, and the bar must have
    // reached the last value, 3000 % 1016 = 968.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return seen.size() == 6 && bar->value() == 3000 % 1016; }, 10000));
    for (const auto& [posted, shown] : seen)
        EXPECT_EQ(shown, posted);
    EXPECT_TRUE(w.shown(Control::okButton) == false) << "the last of them hid it";
}

TEST(AppWindow, DraggingAFreeSpotMovesTheWindow) {
    Window w({});
    MainWindow& win = *w.window;
    win.start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    const QPoint start = win.pos();
    const QPoint local(460, 60);  // right of the version text, above the bar
    // The drag works only where no child takes the press; this stops the test if a change of
    // layout puts a control on that spot.
    ASSERT_EQ(win.childAt(local), nullptr);
    const QPoint global = win.mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&win, &press);
    const QPoint to = global + QPoint(30, 20);
    // The local point is worked out anew for each event, because the window moves under a fixed
    // global one. It is (490, 80) for this move, and (460, 60) again for the release, once the
    // window has followed by (30, 20).
    QMouseEvent move(QEvent::MouseMove, win.mapFromGlobal(to), to, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&win, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, win.mapFromGlobal(to), to, Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&win, &release);
    EXPECT_EQ(win.pos(), start + QPoint(30, 20));
}

// A whole run as the user makes it: a port chosen with the keyboard, "Записать" and "OK"
// clicked, against the simulated device behind a USB adapter with a 16 ms latency timer. The
// reply comes in two parts (8 ms apart, and cut again wherever a tick falls), a stray CR LF
// follows it before the click, and the answers come a tick late and now and then in two parts.
// The stray comes well after the reply: the adapter may hold the reply's end up to a tick, and
// what reaches the host within the reply's quiet gap of that end still belongs to the reply.
TEST(AppWindow, AWholeRunThroughTheWindow) {
    sim::Options options;
    options.latency = 16ms;
    options.fault = sim::Fault::SplitReply;
    options.pause = 8ms;
    options.strayLineEnd = 100ms;
    sim::Device device(options);
    device.start();
    Window w({device.portPath()});
    MainWindow& win = *w.window;
    win.start();
    QApplication::setActiveWindow(&win);
    w.portList()->setFocus();
    QTest::keyClick(w.portList(), Qt::Key_Down);
    const QString found = QStringLiteral("Устройство: KVD5   Текущая версия ПО: 1.1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.deviceText()->text() == found; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.writeButton()->isEnabled(); }, 5000));
    EXPECT_FALSE(w.portList()->isEnabled());
    EXPECT_TRUE(w.writeButton()->hasFocus()) << "the focus went on from the list";
    // The stray line end comes and goes: no error screen before the click.
    QTest::qWait(300);
    EXPECT_FALSE(w.shown(Control::errorLabel));
    EXPECT_TRUE(w.writeButton()->isEnabled());

    QTest::mouseClick(w.writeButton(), Qt::LeftButton);
    // The click is delivered synchronously, so the window must already be disabled when
    // mouseClick() returns. Closing is refused for the same reason as in the test of the disabled
    // window.
    EXPECT_FALSE(win.isEnabled()) << "the window takes no input while writing";
    EXPECT_FALSE(win.close());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.shown(Control::okButton); }, 180000));

    EXPECT_TRUE(win.isEnabled());
    EXPECT_TRUE(w.shown(Control::successLabel));
    for (const Control c :
         {Control::portList, Control::deviceText, Control::progressBar, Control::writeButton,
          Control::versionLabel, Control::errorLabel, Control::checkLabel, Control::errorIcon})
        EXPECT_FALSE(w.shown(c)) << controlName(c);
    // The bar is hidden by now but keeps its value, which shows that it ran to its very end.
    EXPECT_EQ(w.get<QProgressBar>(Control::progressBar)->value(), 1015);
    EXPECT_TRUE(w.okButton()->hasFocus());
    // The CRC text is waited for and not checked at once, since it need not be there yet when "OK"
    // appears. It is compared with a CRC computed here from the embedded image, so it has to match
    // what was meant to be sent.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return w.get<QLineEdit>(Control::crcEdit)->text().toStdString() ==
                   formatCrcText(crc16Modbus(embeddedImage()));
        },
        10000));
    ASSERT_TRUE(device.waitDone(30s));
    EXPECT_TRUE(device.summary().complete()) << device.summary().line();

    QTest::mouseClick(w.okButton(), Qt::LeftButton);
    EXPECT_FALSE(win.isVisible());
    EXPECT_FALSE(win.routes().port().isOpen());
    EXPECT_FALSE(win.routes().delivering());
}

TEST(AppWindow, TheErrorScreenThroughTheWindow) {
    const auto image = test::smallImage(3);
    sim::Options options;
    options.pages = 3;
    options.expected = image;
    options.fault = sim::Fault::SilentFrom;
    options.faultPage = 1;
    sim::Device device(options);
    device.start();
    test::ScratchDir noPorts;
    auto manual = std::make_unique<test::ManualTicks>();
    test::ManualTicks* ticks = manual.get();
    MainWindow win(std::move(manual), test::onlyPorts(noPorts, {device.portPath()}));
    win.start();
    win.routes().portChosen(DataValue(device.portPath()));
    auto* button = dynamic_cast<QPushButton*>(win.control(Control::writeButton));
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 30000));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_FALSE(win.isEnabled());
    // The time-out is brought about by hand: three ticks from a second thread, given only after
    // the window is seen disabled, so that they fall into the write. The join makes sure all three
    // have been given before the wait for the error screen begins.
    std::thread timer([&] { ticks->tick(3); });
    timer.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return win.isEnabled(); }, 10000));
    QWidget* error = win.control(Control::errorLabel);
    QWidget* check = win.control(Control::checkLabel);
    EXPECT_FALSE(error->isHidden());
    EXPECT_FALSE(check->isHidden());
    EXPECT_FALSE(win.control(Control::errorIcon)->isHidden());
    EXPECT_FALSE(win.control(Control::okButton)->isHidden());
    EXPECT_TRUE(win.control(Control::successLabel)->isHidden());
    EXPECT_EQ(error->pos(), QPoint(0, 0));
    EXPECT_EQ(check->pos(), QPoint(0, error->height()));
    // The icon sits left of the centred error text.
    auto* label = dynamic_cast<QLabel*>(error);
    // Centred text starts at half of the width left over. A text 297 pixels wide would start at
    // 100; the icon, 15 wide from x = 80, has its last column at 94 and so stays clear of it.
    const int textLeft = (497 - label->fontMetrics().horizontalAdvance(label->text())) / 2;
    EXPECT_LT(win.control(Control::errorIcon)->geometry().right(), textLeft);
}

// A build with the placeholder image and a port that the guard takes for a real one: the click
// shows the reason in a message box over the window, sends nothing and changes nothing.
TEST(AppWindow, WriteOnARefusedPortShowsTheReasonAndLeavesTheWindowAsItWas) {
    sim::Device device(sim::Options{});
    device.start();
    test::ScratchDir noPorts;
    const SerialOptions serial = test::onlyPorts(noPorts);
    // With a placeholder image and a predicate that calls no port simulated, the simulated
    // device's port is treated as real. Only the write is refused: the device is still found and
    // the button still becomes enabled.
    UploadGuard guard;
    guard.placeholderImage = true;
    guard.simulatedPort = [](const std::string&) { return false; };
    MainWindow win(std::make_unique<test::ManualTicks>(), serial, guard);
    win.start();
    win.routes().portChosen(DataValue(device.portPath()));
    auto* button = dynamic_cast<QPushButton*>(win.control(Control::writeButton));
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->isEnabled(); }, 30000));

    // What a user could notice about one widget. The defaulted comparison takes in all four
    // members, so a field added here is compared without further change.
    struct State {
        bool hidden;
        bool enabled;
        QString text;
        QRect geometry;
        bool operator==(const State&) const = default;
    };
    // Takes the controls by number from 0 up to kControlCount, which relies on the enumerators
    // being consecutive, and adds the window itself as the last entry, with its title as the text.
    const auto state = [&] {
        std::vector<State> all;
        for (int i = 0; i < kControlCount; ++i) {
            QWidget* w = win.control(static_cast<Control>(i));
            all.push_back({w->isHidden(), w->isEnabled(), textOf(w), w->geometry()});
        }
        all.push_back({win.isHidden(), win.isEnabled(), win.windowTitle(), win.geometry()});
        return all;
    };
    const std::vector<State> before = state();

    // The box is modal: look at it from inside its own loop, then press its OK.
    QString title, text;
    QMessageBox::StandardButtons buttons;
    Qt::TextFormat format = Qt::AutoText;
    QWidget* owner = nullptr;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer may fire before the box is up; the handler then does nothing and looks again
        // 10 ms later.
        if (box == nullptr) return;
        title = box->windowTitle();
        text = box->text();
        buttons = box->standardButtons();
        format = box->textFormat();
        owner = box->parentWidget();
        // Stopped before the click, so that no further timeout looks at a box that is already
        // closing.
        poll.stop();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    // The timer must be running before the click, because the click does not return while the box
    // is open and nothing after it could press the box's button.
    poll.start(10);
    QTest::mouseClick(button, Qt::LeftButton);  // returns once the box is closed
    // Matters when no box came up: the handler refers to this test's local variables and would
    // otherwise go on firing during the wait below.
    poll.stop();

    EXPECT_EQ(title, QStringLiteral("Quorvalinda bootloader"));
    EXPECT_EQ(text, QString::fromStdString(std::string(kPlaceholderRefusal) + "\n\n" +
                                           std::string(kPlaceholderHint)));
    EXPECT_TRUE(text.contains(QStringLiteral("-DQUORVALINDA_FIRMWARE_IMAGE=")));
    EXPECT_EQ(buttons, QMessageBox::Ok);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(owner, &win);
    // Gives the event loop time to run anything the click may have left for later, so that a
    // delayed change would still show in the comparison.
    QTest::qWait(200);
    EXPECT_TRUE(state() == before) << "the click changed the window";
    // Zero is expected although the device has already been asked for its identity, so that query
    // does not count among these bytes.
    EXPECT_EQ(device.summary().bytesReceived, 0u);
    EXPECT_TRUE(win.close()) << "the window can still be closed";
    EXPECT_FALSE(win.routes().port().isOpen());
}

TEST(AppProgram, OnlyAnExactFirstArgumentMeansAnything) {
    struct Case {
        std::vector<const char*> argv;
        ProgramRequest request;
    };
    const auto window = ProgramRequest::Window;
    const auto info = ProgramRequest::Info;
    const auto version = ProgramRequest::Version;
    // Only the argument right after the program name decides, and it must match whole and in the
    // same case: "/ih" followed by "--version" asks for the info box, while "x" followed by "/ih"
    // opens the window. A missing or empty argument, or a toolkit option, opens the window too.
    const std::vector<Case> cases = {
        {{"prog", "/ih"}, info},
        {{"prog", "/ih", "more"}, info},
        {{"prog"}, window},
        {{"prog", "/IH"}, window},
        {{"prog", "/ihx"}, window},
        {{"prog", " /ih"}, window},
        {{"prog", "x", "/ih"}, window},
        {{"prog", ""}, window},
        {{"prog", "--version"}, version},
        {{"prog", "--version", "/ih"}, version},
        {{"prog", "/ih", "--version"}, info},
        {{"prog", "-version"}, window},
        {{"prog", "--VERSION"}, window},
        {{"prog", "-platform", "bogus"}, window},
        {{"prog", "-qwindowtitle", "X"}, window},
        {{"prog", "-reverse"}, window},
    };
    for (const Case& c : cases) {
        // The vectors carry no null pointer at their end, so programRequest() has to keep to the
        // count it is given, above all in the case with the program name alone.
        EXPECT_EQ(programRequest(static_cast<int>(c.argv.size()), c.argv.data()), c.request)
            << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    }
}

TEST(AppProgram, TheMessageBoxOfIh) {
    const std::unique_ptr<QMessageBox> box = makeInfoBox();
    EXPECT_EQ(box->text(), QStringLiteral("Сделано в HiAsm."));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("HiAsm Info"));
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    // Without a parent the unique_ptr is the box's only owner; a parent would delete it as well.
    EXPECT_EQ(box->parent(), nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    // Listing the tests at build time runs this too, without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Built after the platform variable is set, because the constructor is what loads the platform
    // plugin; a value given from outside is kept. It lives until main() returns, as no widget in
    // the tests can exist without it.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
