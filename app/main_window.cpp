#include "app/main_window.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPalette>
#include <QPushButton>
#include <QWindow>

#include "app/controls.h"
#include "core/text1251.h"

namespace qv {
namespace {

QString fromCp1251(const std::string& bytes) {
    return QString::fromStdString(cp1251ToUtf8(bytes));
}

// Every control has its own font: "MS Sans Serif" where the system has it, else the
// platform's sans-serif at the same point size.
QFont controlFont(int pointSize, bool bold = false) {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(pointSize);
    font.setBold(bold);
    return font;
}

QLabel* makeLabel(QWidget* parent, const QString& text, int pointSize, bool bold,
                  Qt::Alignment alignment) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(controlFont(pointSize, bold));
    label->setAlignment(alignment | Qt::AlignTop);
    label->setContentsMargins(0, 0, 0, 0);
    label->setMargin(0);
    return label;
}

enum class Kind { Button, Edit, List, Bar, Label, Picture };

// One control as it is made: its place in client-area pixels, its text (a picture's resource
// for a picture) and its look. A left-aligned label is sized to its text from the place's
// top-left corner; a centred label breaks its lines and keeps the place's size.
struct ControlPlace {
    Control control;
    Kind kind;
    int left, top, width, height;
    const char* text;
    int pointSize = 8;
    bool bold = false;
    bool centred = false;
    bool shown = true;
};

// In creation order, which is also their stacking order and the order of Control.
constexpr int kWidth = TClassSimpleForm_2130A70::kClientWidth;
const ControlPlace kControls[] = {
    {Control::writeButton, Kind::Button, 5, 50, 85, 30, "Записать"},
    {Control::deviceText, Kind::Edit, 110, 10, 320, 25,
     "Выберите порт с подключённым устройством."},
    {Control::portList, Kind::List, 10, 10, 85, 24, ""},
    {Control::progressBar, Kind::Bar, 5, 90, 485, 30, ""},
    {Control::versionLabel, Kind::Label, 110, 55, 0, 0, "Версия ПО для обновления:1.1 (для KVD5)"},
    {Control::crcEdit, Kind::Edit, 45, 145, 85, 25, "FFFF", 8, false, false, false},
    {Control::crcReceivedLabel, Kind::Label, 140, 150, 0, 0, "CRC принятый:"},
    {Control::crcLabel, Kind::Label, 10, 150, 0, 0, "CRC:"},
    {Control::okButton, Kind::Button, 190, 60, 115, 30, "OK", 8, false, false, false},
    // The program's text separates the lines with CR LF; a label breaks its lines at the LF.
    {Control::successLabel, Kind::Label, 5, 0, 492, 54,
     "     ПО успешно обновлено!\nСбросте настройки по умолчанию!", 10, true, true, false},
    {Control::errorLabel, Kind::Label, 0, 0, kWidth, 24, "Ошибка при передаче данных!", 10, false,
     true, false},
    {Control::errorIcon, Kind::Picture, 80, 3, 15, 14, ":/window/bitmap0.png", 8, false, false,
     false},
    {Control::checkLabel, Kind::Label, 0, 0, kWidth, 24,
     "Проверьте все соединения и попробуйте ещё раз.", 10, false, true, false},
};

QWidget* makeControl(const ControlPlace& entry, QWidget* parent) {
    const QString text = QString::fromUtf8(entry.text);
    const QRect place(entry.left, entry.top, entry.width, entry.height);
    QWidget* widget = nullptr;
    switch (entry.kind) {
        case Kind::Button: {
            auto* button = new QPushButton(text, parent);
            button->setGeometry(place);
            button->setFont(controlFont(entry.pointSize));
            button->setAutoDefault(false);
            widget = button;
            break;
        }
        case Kind::Edit: {
            auto* edit = new QLineEdit(text, parent);
            edit->setGeometry(place);
            edit->setFont(controlFont(entry.pointSize));
            widget = edit;
            break;
        }
        case Kind::List:
            widget = new PortList(parent);
            widget->setGeometry(place);
            widget->setFont(controlFont(entry.pointSize));
            break;
        case Kind::Bar:
            widget = new FlatProgressBar(parent);
            widget->setGeometry(place);
            break;
        case Kind::Label: {
            QLabel* label = makeLabel(parent, text, entry.pointSize, entry.bold,
                                      entry.centred ? Qt::AlignHCenter : Qt::AlignLeft);
            if (entry.centred) {
                label->setWordWrap(true);
                label->setGeometry(place);
            } else {
                label->move(place.topLeft());
                label->adjustSize();
            }
            widget = label;
            break;
        }
        case Kind::Picture:
            widget = new PictureControl(QImage(text), parent);
            widget->setGeometry(place);
            break;
    }
    if (!entry.shown) widget->setVisible(false);
    return widget;
}

}  // namespace

TClassSimpleForm_2130A70::TClassSimpleForm_2130A70(std::unique_ptr<TickSource> ticks,
                                                   SerialOptions serial, UploadGuard guard)
    : QWidget(nullptr) {
    setUpFrame();
    makeControls();
    dockLabels();

    if (!ticks) ticks = std::make_unique<TickTimer>();
    routes_ = std::make_unique<MainRoutes>(*this, std::move(ticks), std::move(serial),
                                           embeddedImage(), std::move(guard));

    // The events of the controls.
    portList_->chosen = [this](const std::string& entry) { routes_->portChosen(DataValue(entry)); };
    QObject::connect(writeButton_, &QPushButton::clicked, this,
                     [this] { routes_->writeClicked(); });
    QObject::connect(okButton_, &QPushButton::clicked, this, [this] { routes_->okClicked(); });
}

void TClassSimpleForm_2130A70::setUpFrame() {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Quorvalinda bootloader"));
    QIcon icon;
    icon.addFile(QStringLiteral(":/window/asma-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/window/asma-32.png"), QSize(32, 32));
    setWindowIcon(icon);
    // The client area that a fixed Windows frame of 503 by 162 leaves: the CRC row below it
    // (tops at 145 and 150) stays out of sight.
    setFixedSize(kClientWidth, kClientHeight);
    move(200, 200);

    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        pal.setColor(QPalette::Active, role, Qt::black);
        pal.setColor(QPalette::Inactive, role, Qt::black);
    }
    setPalette(pal);
    setAutoFillBackground(true);
    setFont(controlFont(8));
}

void TClassSimpleForm_2130A70::makeControls() {
    for (const ControlPlace& entry : kControls)
        controls_[static_cast<std::size_t>(entry.control)] = makeControl(entry, this);

    writeButton_ = static_cast<QPushButton*>(control(Control::writeButton));
    deviceText_ = static_cast<QLineEdit*>(control(Control::deviceText));
    portList_ = static_cast<PortList*>(control(Control::portList));
    progressBar_ = static_cast<FlatProgressBar*>(control(Control::progressBar));
    crcEdit_ = static_cast<QLineEdit*>(control(Control::crcEdit));
    okButton_ = static_cast<QPushButton*>(control(Control::okButton));
    errorLabel_ = static_cast<QLabel*>(control(Control::errorLabel));
    checkLabel_ = static_cast<QLabel*>(control(Control::checkLabel));

    // What sets a control apart from the others of its kind.
    writeButton_->setEnabled(false);
    deviceText_->setReadOnly(true);
    deviceText_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QPalette p = deviceText_->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Midlight));  // 3-D light
    deviceText_->setPalette(p);
    deviceText_->setCursorPosition(0);
}

TClassSimpleForm_2130A70::~TClassSimpleForm_2130A70() {
    // The routes go first, while every control still exists: delivery off, then the port,
    // the upload sequencer and the identification unit.
    routes_.reset();
}

void TClassSimpleForm_2130A70::start() {
    routes_->switchDeliveryOn();
    routes_->startUp();
    show();
}

void TClassSimpleForm_2130A70::setVisible(Control c, const DataValue& value) {
    control(c)->setVisible(value.truth());
    if (c == Control::errorLabel || c == Control::checkLabel) dockLabels();
}

void TClassSimpleForm_2130A70::setEnabled(Control c, const DataValue& value) {
    QWidget* widget = control(c);
    if (!value.truth()) {
        // A control that is disabled while it has the focus loses it, and the focus goes
        // nowhere else (Tab takes it on from the window).
        if (QWidget* focus = QApplication::focusWidget();
            focus != nullptr && (focus == widget || widget->isAncestorOf(focus)))
            focus->clearFocus();
    }
    widget->setEnabled(value.truth());
}

// Only the edit boxes (deviceText, crcEdit) take a text.
void TClassSimpleForm_2130A70::setText(Control c, const std::string& cp1251) {
    if (auto* edit = qobject_cast<QLineEdit*>(control(c))) {
        edit->setText(fromCp1251(cp1251));
        edit->setCursorPosition(0);  // the start of the text in view
    }
}

void TClassSimpleForm_2130A70::setPosition(std::int32_t position) {
    progressBar_->setValue(std::clamp(position, progressBar_->minimum(), progressBar_->maximum()));
}

void TClassSimpleForm_2130A70::addEntry(const std::string& cp1251) {
    portList_->addEntry(cp1251);
}

void TClassSimpleForm_2130A70::setWindowEnabled(const DataValue& value) {
    QWidget::setEnabled(value.truth());
}

void TClassSimpleForm_2130A70::closeWindow() {
    close();
}

void TClassSimpleForm_2130A70::showMessage(const std::string& title, const std::string& text) {
    QMessageBox box(QMessageBox::Warning, fromCp1251(title), fromCp1251(text), QMessageBox::Ok,
                    this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void TClassSimpleForm_2130A70::post(std::function<void()> change) {
    {
        std::lock_guard lock(postMutex_);
        posted_.push_back(std::move(change));
    }
    // Queued on this widget: run by the window's thread in posting order, and dropped with
    // the widget if it is gone by then.
    QMetaObject::invokeMethod(this, "runPosted", Qt::QueuedConnection);
}

void TClassSimpleForm_2130A70::runPosted() {
    std::function<void()> change;
    {
        std::lock_guard lock(postMutex_);
        if (posted_.empty()) return;
        change = std::move(posted_.front());
        posted_.pop_front();
    }
    change();
}

void TClassSimpleForm_2130A70::dockLabels() {
    int top = 0;
    for (QLabel* label : {errorLabel_, checkLabel_}) {
        if (label->isHidden()) continue;
        const int height = label->heightForWidth(kClientWidth);
        label->setGeometry(0, top, kClientWidth, height);
        top += height;
    }
}

void TClassSimpleForm_2130A70::closeEvent(QCloseEvent* event) {
    // A disabled window takes no input, closing included.
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    routes_->closeEvent();
    routes_->switchDeliveryOffForGood();
    event->accept();
}

// Arrow keys and Page Up/Down that the focused control leaves unused move the focus as Tab
// and Shift+Tab do.
void TClassSimpleForm_2130A70::keyPressEvent(QKeyEvent* event) {
    if (event->modifiers() & ~Qt::KeypadModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
        case Qt::Key_Down:
        case Qt::Key_Right:
        case Qt::Key_PageDown:
            focusNextPrevChild(true);
            return;
        case Qt::Key_Up:
        case Qt::Key_Left:
        case Qt::Key_PageUp:
            focusNextPrevChild(false);
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

// A press on a free spot of the client area moves the window, as a drag of its title bar
// does. The window system does it where it can; otherwise the window follows the mouse.
void TClassSimpleForm_2130A70::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    if (QWindow* handle = windowHandle(); handle != nullptr && handle->startSystemMove()) return;
    dragging_ = true;
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void TClassSimpleForm_2130A70::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - dragOffset_);
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void TClassSimpleForm_2130A70::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}

}  // namespace qv
