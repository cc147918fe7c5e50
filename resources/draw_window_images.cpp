// Draws the window's pictures into a folder: the icon ASMA at 16 and 32 pixels
// (asma-16.png, asma-32.png) and the error sign BITMAP0 (bitmap0.png, 290 by 290, 32 bits a
// pixel: a red circular sign with a light grey diagonal cross on a light grey ground).
// usage: qv_draw_window_images OUTPUT_DIR
#include <cstdio>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QString>

namespace {

const QColor kGround(0xD4, 0xD0, 0xC8);  // light grey

QImage errorSign() {
    QImage image(290, 290, QImage::Format_ARGB32);
    image.fill(kGround);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The sign: a red disc with a darker rim.
    p.setPen(QPen(QColor(0x90, 0x08, 0x08), 10));
    p.setBrush(QColor(0xE0, 0x1B, 0x1B));
    p.drawEllipse(QPointF(145, 145), 128, 128);
    // The cross, in the ground's colour, its arms ending well inside the disc.
    p.setPen(QPen(kGround, 36, Qt::SolidLine, Qt::SquareCap));
    p.drawLine(QPointF(92, 92), QPointF(198, 198));
    p.drawLine(QPointF(198, 92), QPointF(92, 198));
    p.end();
    return image;
}

// A chip with a green arrow pointing into it: firmware going into a device.
QImage icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double u = size / 16.0;
    // Pins on both sides of the chip.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xB0, 0xB0, 0xB0));
    for (int i = 0; i < 3; ++i) {
        const double y = (9.0 + 2.0 * i) * u;
        p.drawRect(QRectF(1.0 * u, y, 2.0 * u, 1.0 * u));
        p.drawRect(QRectF(13.0 * u, y, 2.0 * u, 1.0 * u));
    }
    // The chip's body.
    p.setPen(QPen(QColor(0x10, 0x10, 0x10), std::max(1.0, 0.75 * u)));
    p.setBrush(QColor(0x30, 0x34, 0x3C));
    p.drawRoundedRect(QRectF(3.0 * u, 8.0 * u, 10.0 * u, 7.0 * u), 1.0 * u, 1.0 * u);
    // The arrow.
    QPainterPath arrow;
    arrow.moveTo(6.5 * u, 0.5 * u);
    arrow.lineTo(9.5 * u, 0.5 * u);
    arrow.lineTo(9.5 * u, 5.0 * u);
    arrow.lineTo(12.5 * u, 5.0 * u);
    arrow.lineTo(8.0 * u, 10.5 * u);
    arrow.lineTo(3.5 * u, 5.0 * u);
    arrow.lineTo(6.5 * u, 5.0 * u);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0x0B, 0x5E, 0x1C), std::max(1.0, 0.6 * u)));
    p.setBrush(QColor(0x2E, 0xC2, 0x4A));
    p.drawPath(arrow);
    p.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const bool ok = errorSign().save(dir.filePath(QStringLiteral("bitmap0.png"))) &&
                    icon(16).save(dir.filePath(QStringLiteral("asma-16.png"))) &&
                    icon(32).save(dir.filePath(QStringLiteral("asma-32.png")));
    if (!ok) {
        std::fprintf(stderr, "%s: cannot write the pictures into %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
