// Draws the program's pictures into a folder: the icon ASMA at 16 and 32 pixels for the window
// (asma-16.png, asma-32.png), at 48, 64, 128 and 256 pixels and as a scalable SVG (asma.svg) for
// the desktop's icon theme, and the error sign BITMAP0 (bitmap0.png, 290 by 290, 32 bits a pixel:
// a red circular sign with a light grey diagonal cross on a light grey ground).
// usage: qv_draw_window_images OUTPUT_DIR
//        qv_draw_window_images --check DIR   (exit 1 unless the pictures in DIR are the drawing's)
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRectF>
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

// The icon is drawn on a grid of 16 by 16 units, once onto pixels and once into SVG, from the
// same shapes. An outline is `width` units wide, but never thinner than one pixel.
struct Outline {
    QColor color;
    double width = 0;  // 0: no outline
};

class IconCanvas {
  public:
    virtual ~IconCanvas() = default;
    virtual void rect(const QRectF& r, const QColor& fill) = 0;
    virtual void roundedRect(const QRectF& r, double radius, const QColor& fill,
                             const Outline& outline) = 0;
    virtual void polygon(const std::vector<QPointF>& points, const QColor& fill,
                         const Outline& outline) = 0;
};

// A chip with a green arrow pointing into it: firmware going into a device.
void drawIcon(IconCanvas& canvas) {
    // Pins on both sides of the chip.
    const QColor pin(0xB0, 0xB0, 0xB0);
    for (int i = 0; i < 3; ++i) {
        const double y = 9.0 + 2.0 * i;
        canvas.rect(QRectF(1.0, y, 2.0, 1.0), pin);
        canvas.rect(QRectF(13.0, y, 2.0, 1.0), pin);
    }
    // The chip's body.
    canvas.roundedRect(QRectF(3.0, 8.0, 10.0, 7.0), 1.0, QColor(0x30, 0x34, 0x3C),
                       {QColor(0x10, 0x10, 0x10), 0.75});
    // The arrow.
    canvas.polygon(
        {{6.5, 0.5}, {9.5, 0.5}, {9.5, 5.0}, {12.5, 5.0}, {8.0, 10.5}, {3.5, 5.0}, {6.5, 5.0}},
        QColor(0x2E, 0xC2, 0x4A), {QColor(0x0B, 0x5E, 0x1C), 0.6});
}

class PixelCanvas final : public IconCanvas {
  public:
    explicit PixelCanvas(int size) : image_(size, size, QImage::Format_ARGB32), u_(size / 16.0) {
        image_.fill(Qt::transparent);
        painter_.begin(&image_);
        painter_.setRenderHint(QPainter::Antialiasing);
    }
    QImage finish() {
        painter_.end();
        return image_;
    }

    void rect(const QRectF& r, const QColor& fill) override {
        painter_.setPen(Qt::NoPen);
        painter_.setBrush(fill);
        painter_.drawRect(scaled(r));
    }
    void roundedRect(const QRectF& r, double radius, const QColor& fill,
                     const Outline& outline) override {
        use(fill, outline);
        painter_.drawRoundedRect(scaled(r), radius * u_, radius * u_);
    }
    void polygon(const std::vector<QPointF>& points, const QColor& fill,
                 const Outline& outline) override {
        QPainterPath path;
        path.moveTo(points.front() * u_);
        for (std::size_t i = 1; i < points.size(); ++i)
            path.lineTo(points[i] * u_);
        path.closeSubpath();
        use(fill, outline);
        painter_.drawPath(path);
    }

  private:
    QRectF scaled(const QRectF& r) const {
        return QRectF(r.x() * u_, r.y() * u_, r.width() * u_, r.height() * u_);
    }
    void use(const QColor& fill, const Outline& outline) {
        if (outline.width > 0)
            painter_.setPen(QPen(outline.color, std::max(1.0, outline.width * u_)));
        else
            painter_.setPen(Qt::NoPen);
        painter_.setBrush(fill);
    }

    QImage image_;
    QPainter painter_;
    double u_;
};

// Writes the shapes as SVG in grid units, shown at 256 by 256 pixels; outlines join and end like
// the painter's default pen (bevelled joins, square caps).
class SvgCanvas final : public IconCanvas {
  public:
    SvgCanvas() {
        text_ =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" "
            "viewBox=\"0 0 16 16\">\n";
    }
    std::string finish() { return text_ + "</svg>\n"; }

    void rect(const QRectF& r, const QColor& fill) override {
        text_ += "  <rect" + geometry(r) + " fill=\"" + colour(fill) + "\"/>\n";
    }
    void roundedRect(const QRectF& r, double radius, const QColor& fill,
                     const Outline& outline) override {
        text_ += "  <rect" + geometry(r) + " rx=\"" + number(radius) + "\" ry=\"" + number(radius) +
                 "\" fill=\"" + colour(fill) + "\"" + stroke(outline) + "/>\n";
    }
    void polygon(const std::vector<QPointF>& points, const QColor& fill,
                 const Outline& outline) override {
        std::string list;
        for (const QPointF& point : points) {
            if (!list.empty()) list += ' ';
            list += number(point.x()) + ',' + number(point.y());
        }
        text_ += "  <polygon points=\"" + list + "\" fill=\"" + colour(fill) + "\"" +
                 stroke(outline) + "/>\n";
    }

  private:
    static std::string number(double value) { return QString::number(value, 'g', 6).toStdString(); }
    static std::string colour(const QColor& c) {
        return c.name(QColor::HexRgb).toUpper().toStdString();
    }
    static std::string geometry(const QRectF& r) {
        return " x=\"" + number(r.x()) + "\" y=\"" + number(r.y()) + "\" width=\"" +
               number(r.width()) + "\" height=\"" + number(r.height()) + "\"";
    }
    static std::string stroke(const Outline& outline) {
        if (outline.width <= 0) return {};
        return " stroke=\"" + colour(outline.color) + "\" stroke-width=\"" + number(outline.width) +
               "\" stroke-linejoin=\"bevel\" stroke-linecap=\"square\"";
    }

    std::string text_;
};

QImage icon(int size) {
    PixelCanvas canvas(size);
    drawIcon(canvas);
    return canvas.finish();
}

std::string scalableIcon() {
    SvgCanvas canvas;
    drawIcon(canvas);
    return canvas.finish();
}

struct Picture {
    QString file;
    QImage image;         // a PNG, or
    std::string svgText;  // an SVG
};

std::vector<Picture> pictures() {
    std::vector<Picture> all;
    all.push_back({QStringLiteral("bitmap0.png"), errorSign(), {}});
    for (int size : {16, 32, 48, 64, 128, 256})
        all.push_back({QStringLiteral("asma-%1.png").arg(size), icon(size), {}});
    all.push_back({QStringLiteral("asma.svg"), QImage(), scalableIcon()});
    return all;
}

bool write(const QDir& dir, const Picture& picture) {
    const QString path = dir.filePath(picture.file);
    if (!picture.image.isNull()) return picture.image.save(path, "PNG");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const QByteArray bytes = QByteArray::fromStdString(picture.svgText);
    return file.write(bytes) == bytes.size();
}

// The same pixels (PNG) or the same text (SVG) as the drawing gives.
bool matches(const QDir& dir, const Picture& picture) {
    const QString path = dir.filePath(picture.file);
    if (!picture.image.isNull()) {
        const QImage stored(path);
        return !stored.isNull() && stored.convertToFormat(QImage::Format_ARGB32) == picture.image;
    }
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().toStdString() == picture.svgText;
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n       %s --check DIR\n", argv[0], argv[0]);
        return 2;
    }
    const char* dirName = argv[argc - 1];
    const QDir dir(QString::fromLocal8Bit(dirName));
    int failures = 0;
    for (const Picture& picture : pictures()) {
        if (check && !matches(dir, picture)) {
            std::fprintf(stderr, "%s: %s is missing or differs from the drawing\n", argv[0],
                         dir.filePath(picture.file).toLocal8Bit().constData());
            ++failures;
        } else if (!check && !write(dir, picture)) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0],
                         dir.filePath(picture.file).toLocal8Bit().constData());
            ++failures;
        }
    }
    if (check && failures > 0)
        std::fprintf(stderr,
                     "Redraw them: cmake --build BUILD --target qv_draw_window_images && "
                     "BUILD/resources/qv_draw_window_images resources\n");
    return failures == 0 ? 0 : 1;
}
