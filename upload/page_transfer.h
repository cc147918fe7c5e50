// The bytes of an upload on the line: one write per image byte, the running CRC-16/MODBUS
// after each, and the two masks that judge the device's next answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "upload/image_reader.h"

namespace qv {

// One CRC-16/MODBUS step (reflected polynomial A001h, by table, no final XOR).
std::uint16_t crc16ModbusStep(std::uint16_t reg, std::uint8_t byte);
// CRC-16/MODBUS of a whole byte run, from the initial FFFFh unless told otherwise.
std::uint16_t crc16Modbus(std::span<const std::uint8_t> bytes, std::uint16_t reg = 0xFFFF);

// The running CRC text as crcEdit holds it: one leading "$" skipped, then hexadecimal digits
// (either case) up to the first other character; no digits give 0. The low 16 bits count.
std::uint16_t parseCrcText(std::string_view text);
// Exactly four upper-case hexadecimal digits, most significant first.
std::string formatCrcText(std::uint16_t reg);

enum class Answer { FinalAnswer, PageAcknowledgement, Mismatch };

// How long the device's complete answer is: after a page the running CRC (2 bytes), after the
// last page the CRC and "FZ" (4 bytes).
inline constexpr std::size_t kPageAnswerLength = 2;
inline constexpr std::size_t kFinalAnswerLength = 4;
// The length of the complete answer to the page sent after `pagesAcknowledged` acknowledged
// pages of an image of `imageSize` bytes (pages of 256, the last one filled up with zeros):
// the final answer's for the image's last page (and anything past it), else a page answer's.
std::size_t answerLength(std::size_t pagesAcknowledged, std::size_t imageSize);

class PageTransfer {
  public:
    static constexpr std::string_view kFinalCommand = "PUSK";
    // The hex form of "FZ", which follows the CRC in the final answer.
    static constexpr std::string_view kFinalSuffixHex = "465A";

    // Where the bytes go and where the running CRC text lives; each call is synchronous.
    struct Connections {
        std::function<void(std::string bytes)> send;
        std::function<void(std::string crcText)> storeCrc;
        std::function<std::string()> readCrc;
    };

    explicit PageTransfer(std::span<const std::uint8_t> image);

    // Reads one image byte, writes it alone, then brings the CRC text and both masks up to date.
    void sendNextByte(const Connections& line);
    // Judges a piece as a whole by its hex form: the final-answer mask first, then the page mask.
    Answer classify(std::string_view piece) const;

    const ImageReader& reader() const { return reader_; }
    const std::string& pageMask() const { return pageMask_; }
    const std::string& finalMask() const { return finalMask_; }

  private:
    ImageReader reader_;
    // Before the first byte the masks hold texts that no hex form can equal.
    std::string pageMask_ = "SZ";
    std::string finalMask_ = "FZ";
};

}  // namespace qv
