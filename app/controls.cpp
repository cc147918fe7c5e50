#include "app/controls.h"

#include <algorithm>

#include <qdrawutil.h>
#include <QAbstractItemView>
#include <QApplication>
#include <QByteArray>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>
#include <QVariant>

#include "core/text1251.h"

namespace qv {

PortList::PortList(QWidget* parent, int visibleEntries) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);  // unsorted; typed text never becomes an entry
    setCompleter(nullptr);
    setMaxVisibleItems(visibleEntries);
    // Typing reports nothing: the edit field's own signals must not pick an entry.
    QObject::disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
    QObject::disconnect(lineEdit(), &QLineEdit::returnPressed, this, nullptr);
    // A flat single-line border whatever the application's style draws.
    if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0) {
        if (QStyle* flat = QStyleFactory::create(QStringLiteral("Fusion"))) {
            flat->setParent(this);
            setStyle(flat);
        }
    }
    // A choice by mouse or arrow keys, reported once the list has taken it as its selection.
    QObject::connect(
        this, &QComboBox::activated, this,
        [this](int index) {
            if (chosen && index >= 0 && index < count()) chosen(entry(index));
        },
        Qt::QueuedConnection);
}

void PortList::addEntry(const std::string& cp1251) {
    const int selected = currentIndex();
    const QString edit = lineEdit()->text();
    addItem(QString::fromStdString(cp1251ToUtf8(cp1251)), QByteArray::fromStdString(cp1251));
    // The first entry of an empty list would otherwise become the selection.
    if (currentIndex() != selected) setCurrentIndex(selected);
    if (lineEdit()->text() != edit) lineEdit()->setText(edit);
    // The opened list is as wide as its longest name (never narrower than the field, which
    // keeps its place and size): its frame, the items' margins and a scroll bar beside the text.
    const QFontMetrics metrics(view()->font());
    int widest = 0;
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(itemText(i)));
    const int margins = 2 * view()->frameWidth() +
                        2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view()) +
                        style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view()) + 8;
    view()->setMinimumWidth(widest + margins);
}

std::string PortList::entry(int index) const {
    return itemData(index, Qt::UserRole).toByteArray().toStdString();
}

FlatProgressBar::FlatProgressBar(QWidget* parent, int maximum) : QProgressBar(parent) {
    setRange(0, maximum);
    setValue(0);
    setTextVisible(false);
    setOrientation(Qt::Horizontal);
}

void FlatProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The bar keeps its colours while the window is disabled during an upload.
    QPalette pal = palette();
    pal.setCurrentColorGroup(QPalette::Active);
    qDrawWinPanel(&painter, rect(), pal, /*sunken=*/true);
    const QRect inside = rect().adjusted(2, 2, -2, -2);
    painter.fillRect(inside, pal.color(QPalette::Button));
    const int span = maximum() - minimum();
    const int done = std::max(0, value() - minimum());
    if (span <= 0 || done == 0) return;
    const auto width = static_cast<int>(static_cast<qint64>(inside.width()) * done / span);
    painter.fillRect(QRect(inside.left(), inside.top(), width, inside.height()),
                     pal.color(QPalette::Dark));  // button shadow
}

PictureControl::PictureControl(const QImage& picture, QWidget* parent)
    : QWidget(parent), picture_(picture) {}

QImage PictureControl::rendered() const {
    QImage out(size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(palette().color(QPalette::Button));
    if (picture_.isNull() || size().isEmpty()) return out;
    const QSize fit = picture_.size().scaled(size(), Qt::KeepAspectRatio);
    if (fit.isEmpty()) return out;
    // Smooth reduction: each pixel averages the source pixels it covers.
    const QImage reduced = picture_.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&out);
    painter.drawImage(QPoint((width() - fit.width()) / 2, (height() - fit.height()) / 2), reduced);
    return out;
}

void PictureControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), rendered());
}

}  // namespace qv
