// Fuzzes the answer check: the hex form of a received piece, the running CRC text as crcEdit
// may hold it, a few bytes sent, and the verdict on the piece.
//
// Input layout (all parts may be cut short by the end of the input):
//   byte 0          L, the length of the starting crcEdit text
//   L bytes         the starting crcEdit text (anything: "$12G4", "", "ffff", ...)
//   1 byte          c: bytes sent = c & 7, image length = (c >> 3) & 7
//   image bytes     the image (reads past its end give 0)
//   the rest        the received piece
//
// Invariants: the hex form has two upper-case hex digits a byte and reads back to the piece;
// the CRC text after the bytes equals a bit-by-bit CRC-16/MODBUS started from the parsed
// starting text; a piece is the final answer exactly when it is the CRC's two bytes followed
// by 46 5A, a page acknowledgement exactly when it is the CRC's two bytes, else a mismatch
// (always a mismatch before the first byte).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex.h"
#include "fuzz/fuzz_check.h"
#include "upload/page_transfer.h"

namespace {

constexpr std::string_view kUpperHex = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One "$" skipped, then hex digits up to the first other character; only the last four
// digits taken can reach the low 16 bits.
std::uint16_t referenceParse(std::string_view text) {
    if (!text.empty() && text.front() == '$') text.remove_prefix(1);
    std::uint32_t value = 0;
    for (const char c : text) {
        const int digit = hexValue(c);
        if (digit < 0) break;
        value = ((value << 4) | static_cast<std::uint32_t>(digit)) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t referenceCrcStep(std::uint16_t reg, std::uint8_t byte) {
    reg = static_cast<std::uint16_t>(reg ^ byte);
    for (int bit = 0; bit < 8; ++bit) {
        reg = (reg & 1u) ? static_cast<std::uint16_t>((reg >> 1) ^ 0xA001u)
                         : static_cast<std::uint16_t>(reg >> 1);
    }
    return reg;
}

std::string referenceCrcText(std::uint16_t reg) {
    std::string text;
    for (int shift = 12; shift >= 0; shift -= 4)
        text += kUpperHex[(reg >> shift) & 0xFu];
    return text;
}

void checkHexForm(std::string_view piece) {
    const std::string hex = qv::toHex(piece);
    QV_FUZZ_CHECK(hex.size() == 2 * piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const auto b = static_cast<unsigned char>(piece[i]);
        QV_FUZZ_CHECK(kUpperHex.find(hex[2 * i]) != std::string_view::npos);
        QV_FUZZ_CHECK(kUpperHex.find(hex[2 * i + 1]) != std::string_view::npos);
        // Reading the hex form back gives the byte: the round trip.
        QV_FUZZ_CHECK(hexValue(hex[2 * i]) * 16 + hexValue(hex[2 * i + 1]) == b);
    }
}

struct Input {
    std::string crcText;
    unsigned sends = 0;
    std::vector<std::uint8_t> image;
    std::string piece;
};

Input split(const std::uint8_t* data, std::size_t size) {
    Input in;
    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        const std::size_t k = n < size - at ? n : size - at;
        const std::uint8_t* from = data + at;
        at += k;
        return std::span<const std::uint8_t>(from, k);
    };
    if (at < size) {
        const auto text = take(data[at++]);
        in.crcText.assign(text.begin(), text.end());
    }
    if (at < size) {
        const std::uint8_t c = data[at++];
        in.sends = c & 7u;
        const auto image = take((c >> 3) & 7u);
        in.image.assign(image.begin(), image.end());
    }
    const auto piece = take(size);
    in.piece.assign(piece.begin(), piece.end());
    return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input in = split(data, size);
    checkHexForm(in.piece);
    checkHexForm(in.crcText);

    const std::uint16_t start = referenceParse(in.crcText);
    QV_FUZZ_CHECK(qv::parseCrcText(in.crcText) == start);
    QV_FUZZ_CHECK(qv::formatCrcText(start) == referenceCrcText(start));
    QV_FUZZ_CHECK(qv::parseCrcText(qv::formatCrcText(start)) == start);

    // crcEdit as the main window keeps it: what is stored is what the next read gives.
    std::string crcEdit = in.crcText;
    std::vector<std::string> sent;
    const qv::PageTransfer::Connections line{
        [&sent](std::string bytes) { sent.push_back(std::move(bytes)); },
        [&crcEdit](std::string text) { crcEdit = std::move(text); },
        [&crcEdit] { return crcEdit; },
    };
    qv::PageTransfer transfer(in.image);
    std::uint16_t reg = start;
    for (unsigned i = 0; i < in.sends; ++i) {
        transfer.sendNextByte(line);
        const std::uint8_t expected = i < in.image.size() ? in.image[i] : 0;
        QV_FUZZ_CHECK(sent.size() == i + 1);
        QV_FUZZ_CHECK(sent.back().size() == 1);
        QV_FUZZ_CHECK(static_cast<std::uint8_t>(sent.back()[0]) == expected);
        reg = referenceCrcStep(reg, expected);
        QV_FUZZ_CHECK(crcEdit == referenceCrcText(reg));
        QV_FUZZ_CHECK(transfer.pageMask() == crcEdit);
        QV_FUZZ_CHECK(transfer.finalMask() == crcEdit + "465A");
    }
    if (in.sends == 0) QV_FUZZ_CHECK(crcEdit == in.crcText);
    QV_FUZZ_CHECK(qv::crc16Modbus(in.image) == [&] {
        std::uint16_t r = 0xFFFF;
        for (const std::uint8_t b : in.image)
            r = referenceCrcStep(r, b);
        return r;
    }());

    const auto hi = static_cast<char>(reg >> 8);
    const auto lo = static_cast<char>(reg & 0xFF);
    qv::Answer expected = qv::Answer::Mismatch;
    if (in.sends > 0 && in.piece == std::string{hi, lo, 0x46, 0x5A}) {
        expected = qv::Answer::FinalAnswer;
    } else if (in.sends > 0 && in.piece == std::string{hi, lo}) {
        expected = qv::Answer::PageAcknowledgement;
    }
    QV_FUZZ_CHECK(transfer.classify(in.piece) == expected);
    return 0;
}
