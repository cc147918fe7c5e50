#include "app/main_window.h"

#include <algorithm>
#include <chrono>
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
#include "app/window_table.h"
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

// A resource's name in the program's resources: ":/window/" and the name in lower case.
QString resourcePath(const char* name, const char* suffix) {
    return QStringLiteral(":/window/") + QString::fromUtf8(name).toLower() +
           QString::fromUtf8(suffix);
}

// The text as a label shows it: a label breaks its lines at the LF.
QString labelText(const char* utf8) {
    return QString::fromUtf8(utf8).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

QWidget* makeControl(const ControlRow& row, QWidget* parent) {
    const QString text = QString::fromUtf8(row.text);
    const QRect place(row.place.left, row.place.top, row.place.width, row.place.height);
    QWidget* widget = nullptr;
    switch (row.kind) {
        case ControlKind::button: {
            auto* button = new QPushButton(text, parent);
            button->setAutoDefault(false);
            widget = button;
            break;
        }
        case ControlKind::edit: {
            auto* edit = new QLineEdit(text, parent);
            edit->setReadOnly(row.readOnly);
            edit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            edit->setCursorPosition(0);
            widget = edit;
            break;
        }
        case ControlKind::comboBox:
            widget = new PortList(parent, kPortListVisibleEntries);
            break;
        case ControlKind::progressBar:
            widget = new FlatProgressBar(parent, kProgressMaximum);
            break;
        case ControlKind::label: {
            auto* label = new QLabel(parent);
            label->setTextFormat(Qt::PlainText);
            label->setText(labelText(row.text));
            label->setAlignment((row.centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
            label->setContentsMargins(0, 0, 0, 0);
            label->setMargin(0);
            label->setWordWrap(row.sizing != ControlSizing::toText);
            widget = label;
            break;
        }
        case ControlKind::picture:
            widget = new PictureControl(QImage(resourcePath(row.text, ".png")), parent);
            break;
    }
    if (row.pointSize > 0) widget->setFont(controlFont(row.pointSize, row.bold));
    widget->setGeometry(place);
    if (row.sizing == ControlSizing::toText) widget->resize(widget->sizeHint());
    if (row.colour == ControlColour::light3d) {
        QPalette p = widget->palette();
        p.setColor(QPalette::Base, p.color(QPalette::Midlight));
        widget->setPalette(p);
    }
    widget->setEnabled(row.enabled);
    if (!row.visible) widget->setVisible(false);
    return widget;
}

}  // namespace

TClassSimpleForm_2130A70::TClassSimpleForm_2130A70(std::unique_ptr<TickSource> ticks,
                                                   SerialOptions serial, UploadGuard guard)
    : QWidget(nullptr), posted_([this] { wake(); }) {
    setUpFrame();
    makeControls();
    dockLabels();

    if (!ticks) ticks = std::make_unique<TickTimer>();
    routes_ = std::make_unique<MainRoutes>(*this, std::move(ticks), std::move(serial),
                                           embeddedImage(), std::move(guard));

    // The events of the controls.
    portList_->chosen = [this](const std::string& entry) { routes_->portChosen(DataValue(entry)); };
    QObject::connect(static_cast<QPushButton*>(control(Control::writeButton)),
                     &QPushButton::clicked, this, [this] { routes_->writeClicked(); });
    QObject::connect(static_cast<QPushButton*>(control(Control::okButton)), &QPushButton::clicked,
                     this, [this] { routes_->okClicked(); });
    valuesTimer_.setSingleShot(true);
    valuesTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&valuesTimer_, &QTimer::timeout, this, [this] { runPosted(); });
}

void TClassSimpleForm_2130A70::setUpFrame() {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(kWindowFrame.title));
    QIcon icon;
    icon.addFile(resourcePath(kWindowFrame.icon, "-16.png"), QSize(16, 16));
    icon.addFile(resourcePath(kWindowFrame.icon, "-32.png"), QSize(32, 32));
    setWindowIcon(icon);
    // The client area that a fixed Windows frame of 503 by 162 leaves: the CRC row below it
    // (tops at 145 and 150) stays out of sight.
    setFixedSize(kWindowFrame.clientWidth, kWindowFrame.clientHeight);
    move(kWindowFrame.left, kWindowFrame.top);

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
    for (const ControlRow& row : kControlTable)
        controls_[static_cast<std::size_t>(row.control)] = makeControl(row, this);
    portList_ = static_cast<PortList*>(control(Control::portList));
    progressBar_ = static_cast<FlatProgressBar*>(control(Control::progressBar));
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
    if (!value.truth()) releaseFocus(c);
    control(c)->setVisible(value.truth());
    if (rowOf(c).sizing == ControlSizing::dockedTop) dockLabels();
    if (value.truth()) adoptFocus(c);
}

void TClassSimpleForm_2130A70::setEnabled(Control c, const DataValue& value) {
    if (!value.truth()) releaseFocus(c);
    control(c)->setEnabled(value.truth());
    if (value.truth()) adoptFocus(c);
}

// A control that is disabled or hidden while it has the focus gives it up to the window (Tab
// takes it on from there) ...
void TClassSimpleForm_2130A70::releaseFocus(Control c) {
    QWidget* widget = control(c);
    if (QWidget* focus = focusWidget();
        focus != nullptr && (focus == widget || widget->isAncestorOf(focus)))
        focus->clearFocus();
}

// ... until a control that takes the focus is enabled or shown: "Записать" once the device is
// found, "OK" on the last screens.
void TClassSimpleForm_2130A70::adoptFocus(Control c) {
    QWidget* widget = control(c);
    if (focusWidget() == nullptr && (widget->focusPolicy() & Qt::TabFocus) &&
        widget->isEnabledTo(this) && widget->isVisibleTo(this))
        widget->setFocus(Qt::OtherFocusReason);
}

// Only the edit boxes (deviceText, crcEdit) take a text.
void TClassSimpleForm_2130A70::setText(Control c, const std::string& cp1251) {
    if (auto* edit = qobject_cast<QLineEdit*>(control(c))) {
        edit->setText(fromCp1251(cp1251));
        edit->setCursorPosition(0);  // the start of the text in view
    }
}

void TClassSimpleForm_2130A70::setPosition(std::int32_t position) {
    progressBar_->setValue(std::clamp(position, 0, kProgressMaximum));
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
    posted_.post(std::move(change));
}

void TClassSimpleForm_2130A70::postValue(Control c, std::function<void()> change) {
    posted_.postValue(c, std::move(change));
}

// Queued on this widget: run by the window's thread, and dropped with the widget if it is gone
// by then.
void TClassSimpleForm_2130A70::wake() {
    QMetaObject::invokeMethod(this, "runPosted", Qt::QueuedConnection);
}

void TClassSimpleForm_2130A70::runPosted() {
    if (const auto wait = posted_.run())
        valuesTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(*wait));
}

void TClassSimpleForm_2130A70::dockLabels() {
    qv::dockLabels([this](Control c) { return !control(c)->isHidden(); },
                   [this](Control c, int width) { return control(c)->heightForWidth(width); },
                   [this](Control c, const ControlPlace& p) {
                       control(c)->setGeometry(p.left, p.top, p.width, p.height);
                   });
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
