// Writes the window's pictures in the forms a Windows resource script takes: the icon group ASMA
// (asma.ico: the 16 and 32 pixel pictures, 32 bits a pixel with their alpha) and the bitmap
// BITMAP0 (bitmap0.bmp: 290 by 290, 32 bits a pixel), from the PNG files in the same folder.
// usage: qv_win32_images RESOURCES_DIR
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <QImage>
#include <QString>

namespace {

void put16(std::vector<char>& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::vector<char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// BITMAPINFOHEADER, then the pixels bottom-up as BGRA.
void putDib(std::vector<char>& out, const QImage& image, int headerHeight) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(argb.width()));
    put32(out, static_cast<std::uint32_t>(headerHeight));
    put16(out, 1);   // planes
    put16(out, 32);  // bits a pixel
    put32(out, 0);   // BI_RGB
    put32(out, static_cast<std::uint32_t>(argb.width() * argb.height() * 4));
    put32(out, 2835);  // 72 dpi
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    for (int y = argb.height() - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            out.push_back(static_cast<char>(qBlue(row[x])));
            out.push_back(static_cast<char>(qGreen(row[x])));
            out.push_back(static_cast<char>(qRed(row[x])));
            out.push_back(static_cast<char>(qAlpha(row[x])));
        }
    }
}

// An icon entry: the DIB at twice its height, then the AND mask (1 = transparent), rows padded
// to 32 bits.
std::vector<char> iconEntry(const QImage& image) {
    std::vector<char> out;
    putDib(out, image, image.height() * 2);
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    const int rowBytes = ((argb.width() + 31) / 32) * 4;
    for (int y = argb.height() - 1; y >= 0; --y) {
        std::vector<unsigned char> row(static_cast<std::size_t>(rowBytes), 0);
        const auto* pixels = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (qAlpha(pixels[x]) == 0) row[static_cast<std::size_t>(x / 8)] |= 0x80 >> (x % 8);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

bool save(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv_win32_images RESOURCES_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const QImage icon16(QString::fromStdString(dir + "/asma-16.png"));
    const QImage icon32(QString::fromStdString(dir + "/asma-32.png"));
    const QImage sign(QString::fromStdString(dir + "/bitmap0.png"));
    if (icon16.isNull() || icon32.isNull() || sign.isNull()) {
        std::fprintf(stderr, "qv_win32_images: cannot read the PNG files in %s\n", dir.c_str());
        return 1;
    }

    std::vector<char> ico;
    put16(ico, 0);  // reserved
    put16(ico, 1);  // icon
    put16(ico, 2);  // pictures
    const std::vector<char> entries[] = {iconEntry(icon16), iconEntry(icon32)};
    const QImage* pictures[] = {&icon16, &icon32};
    std::uint32_t offset = 6 + 2 * 16;
    for (int i = 0; i < 2; ++i) {
        ico.push_back(static_cast<char>(pictures[i]->width()));
        ico.push_back(static_cast<char>(pictures[i]->height()));
        ico.push_back(0);  // no palette
        ico.push_back(0);
        put16(ico, 1);   // planes
        put16(ico, 32);  // bits a pixel
        put32(ico, static_cast<std::uint32_t>(entries[i].size()));
        put32(ico, offset);
        offset += static_cast<std::uint32_t>(entries[i].size());
    }
    for (const auto& entry : entries)
        ico.insert(ico.end(), entry.begin(), entry.end());

    std::vector<char> dib;
    putDib(dib, sign, sign.height());
    std::vector<char> bmp;
    bmp.push_back('B');
    bmp.push_back('M');
    put32(bmp, static_cast<std::uint32_t>(14 + dib.size()));
    put32(bmp, 0);
    put32(bmp, 14 + 40);
    bmp.insert(bmp.end(), dib.begin(), dib.end());

    if (!save(dir + "/asma.ico", ico) || !save(dir + "/bitmap0.bmp", bmp)) {
        std::fprintf(stderr, "qv_win32_images: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
