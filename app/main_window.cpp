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

// A label that sizes itself to its text, from its top-left corner.
void sizeToText(QLabel* label, int left, int top) {
    label->move(left, top);
    label->adjustSize();
}

}  // namespace

TClassSimpleForm_2130A70::TClassSimpleForm_2130A70(std::unique_ptr<TickSource> ticks,
                                                   SerialOptions serial, UploadGuard guard)
    : QWidget(nullptr) {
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

    const auto left = Qt::AlignLeft;
    const auto centre = Qt::AlignHCenter;

    // Controls in creation order, which is also their stacking order.
    writeButton_ = new QPushButton(QStringLiteral("Записать"), this);
    writeButton_->setGeometry(5, 50, 85, 30);
    writeButton_->setFont(controlFont(8));
    writeButton_->setEnabled(false);
    writeButton_->setAutoDefault(false);

    deviceText_ = new QLineEdit(this);
    deviceText_->setGeometry(110, 10, 320, 25);
    deviceText_->setFont(controlFont(8));
    deviceText_->setReadOnly(true);
    deviceText_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    {
        QPalette p = deviceText_->palette();
        p.setColor(QPalette::Base, p.color(QPalette::Midlight));  // 3-D light
        deviceText_->setPalette(p);
    }
    deviceText_->setText(QStringLiteral("Выберите порт с подключённым устройством."));
    deviceText_->setCursorPosition(0);

    portList_ = new PortList(this);
    portList_->setGeometry(10, 10, 85, 24);
    portList_->setFont(controlFont(8));

    progressBar_ = new FlatProgressBar(this);
    progressBar_->setGeometry(5, 90, 485, 30);

    QLabel* versionLabel =
        makeLabel(this, QStringLiteral("Версия ПО для обновления:1.1 (для KVD5)"), 8, false, left);
    sizeToText(versionLabel, 110, 55);

    crcEdit_ = new QLineEdit(QStringLiteral("FFFF"), this);
    crcEdit_->setGeometry(45, 145, 85, 25);
    crcEdit_->setFont(controlFont(8));
    crcEdit_->setVisible(false);

    QLabel* crcReceivedLabel = makeLabel(this, QStringLiteral("CRC принятый:"), 8, false, left);
    sizeToText(crcReceivedLabel, 140, 150);
    QLabel* crcLabel = makeLabel(this, QStringLiteral("CRC:"), 8, false, left);
    sizeToText(crcLabel, 10, 150);

    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    okButton_->setGeometry(190, 60, 115, 30);
    okButton_->setFont(controlFont(8));
    okButton_->setAutoDefault(false);
    okButton_->setVisible(false);

    // Each line centred on its own; the label keeps its size. The program's text separates the
    // lines with CR LF; a label breaks its lines at the LF alone.
    QLabel* successLabel = makeLabel(
        this, QStringLiteral("     ПО успешно обновлено!\nСбросте настройки по умолчанию!"), 10,
        true, centre);
    successLabel->setWordWrap(true);
    successLabel->setGeometry(5, 0, 492, 54);
    successLabel->setVisible(false);

    errorLabel_ = makeLabel(this, QStringLiteral("Ошибка при передаче данных!"), 10, false, centre);
    errorLabel_->setWordWrap(true);
    errorLabel_->setGeometry(0, 0, kClientWidth, 24);
    errorLabel_->setVisible(false);

    auto* errorIcon = new PictureControl(QImage(QStringLiteral(":/window/bitmap0.png")), this);
    errorIcon->setGeometry(80, 3, 15, 14);
    errorIcon->setVisible(false);

    checkLabel_ = makeLabel(this, QStringLiteral("Проверьте все соединения и попробуйте ещё раз."),
                            10, false, centre);
    checkLabel_->setWordWrap(true);
    checkLabel_->setGeometry(0, 0, kClientWidth, 24);
    checkLabel_->setVisible(false);

    controls_ = {writeButton_, deviceText_,      portList_,  progressBar_, versionLabel,
                 crcEdit_,     crcReceivedLabel, crcLabel,   okButton_,    successLabel,
                 errorLabel_,  errorIcon,        checkLabel_};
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
