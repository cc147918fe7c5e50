/*
 * Sends an image one byte at a time and judges the device's answers against the running CRC. That
 * CRC lives outside the class as text: each byte reads it through the connections, steps it by
 * table, stores it and rebuilds both masks, which classify then compares with a received piece.
 * Nothing here sets the starting value, so the stored text must hold it before the first byte.
 */
#include "upload/page_transfer.h"

#include <array>

#include "core/hex.h"
#include "core/mask.h"

namespace qv {
namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1u) ? (value >> 1) ^ 0xA001u : value >> 1;
        table[i] = static_cast<std::uint16_t>(value);
    }
    return table;
}

constexpr auto kTable = makeTable();

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::uint16_t crc16ModbusStep(std::uint16_t reg, std::uint8_t byte) {
    // From FFFFh, byte 01h picks entry FEh (8081h), and 8081h ^ 00FFh gives 807Eh.
    return static_cast<std::uint16_t>(kTable[(reg ^ byte) & 0xFFu] ^ (reg >> 8));
}

std::uint16_t crc16Modbus(std::span<const std::uint8_t> bytes, std::uint16_t reg) {
    for (const auto b : bytes)
        reg = crc16ModbusStep(reg, b);
    return reg;
}

std::uint16_t parseCrcText(std::string_view text) {
    if (!text.empty() && text.front() == '$') text.remove_prefix(1);
    unsigned value = 0;
    for (const char c : text) {
        const int digit = hexDigit(c);
        if (digit < 0) break;
        // The mask keeps the last four digits: "12345" gives 2345h.
        value = ((value << 4) | static_cast<unsigned>(digit)) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(value);
}

std::string formatCrcText(std::uint16_t reg) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(reg >> 8),
                                   static_cast<std::uint8_t>(reg & 0xFF)};
    return toHex(std::string_view(reinterpret_cast<const char*>(bytes), 2));
}

std::size_t answerLength(std::size_t pagesAcknowledged, std::size_t imageSize) {
    constexpr std::size_t kPage = 256;
    const std::size_t pages = (imageSize + kPage - 1) / kPage;
    // 600 bytes make 3 pages, so 2 acknowledged pages select the final length. Adding 1 on the
    // left avoids wrapping below zero for an empty image.
    return pagesAcknowledged + 1 >= pages ? kFinalAnswerLength : kPageAnswerLength;
}

PageTransfer::PageTransfer(std::span<const std::uint8_t> image) : reader_(image) {}

void PageTransfer::sendNextByte(const Connections& line) {
    // Past the image's end this yields zeros, which are still sent and counted in the CRC, filling
    // up the last page.
    const std::uint8_t byte = reader_.readByte();
    if (line.send) line.send(std::string(1, static_cast<char>(byte)));
    const std::uint16_t reg =
        crc16ModbusStep(parseCrcText(line.readCrc ? line.readCrc() : ""), byte);
    const std::string text = formatCrcText(reg);
    if (line.storeCrc) line.storeCrc(text);
    // The final mask is built from the text read back, as the page mask is from the one computed.
    finalMask_ = (line.readCrc ? line.readCrc() : std::string()) + std::string(kFinalSuffixHex);
    pageMask_ = text;
}

Answer PageTransfer::classify(std::string_view piece) const {
    // The whole piece must match, so half an answer is a Mismatch.
    const std::string hex = toHex(piece);
    if (equalsIgnoringCase(hex, finalMask_)) return Answer::FinalAnswer;
    if (equalsIgnoringCase(hex, pageMask_)) return Answer::PageAcknowledgement;
    return Answer::Mismatch;
}

}  // namespace qv
