// Read-only resources linked into the programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "resources/image_model.h"  // kImageModel, kImageVersion: from the build's settings

namespace qv {

inline constexpr std::size_t kImageSize = 260096;  // 1016 pages of 256 bytes

// STREAM0: the firmware image, exactly kImageSize bytes.
std::span<const std::uint8_t> embeddedImage();

// True when the build carries the placeholder image (no QUORVALINDA_FIRMWARE_IMAGE): a fixed
// pseudo-random sequence that is no device's firmware. Such a build writes only to the
// simulated device.
bool embeddedImageIsPlaceholder();

// One line that names the image, as the build's configuration printed it: "firmware image: the
// placeholder (…), CRC-16/MODBUS XXXX, for MODEL, version VERSION, …", or "firmware image:
// NAME, 260096 bytes, CRC-16/MODBUS XXXX, for MODEL, version VERSION".
std::string_view embeddedImageDescription();

// Marks an English text for the command-line programs' message catalogue (xgettext looks for
// it); the text itself is unchanged, and a front end translates it where it shows it.
constexpr std::string_view catalogueText(std::string_view english) {
    return english;
}

// Why a build that carries the placeholder image does not write a port that is not the
// simulated device, and what to do instead. Shown by the flasher and by the window alike.
inline constexpr std::string_view kPlaceholderRefusal = catalogueText(
    "This build carries the placeholder firmware image, not a device's firmware: it writes only "
    "to the simulated device (a pseudo-terminal), so that a real device never receives it and "
    "starts it.");
inline constexpr std::string_view kPlaceholderHint = catalogueText(
    "To write a real device, build with its firmware image (exactly 260096 bytes): "
    "cmake -S . -B build -DQUORVALINDA_FIRMWARE_IMAGE=/path/to/firmware.bin && "
    "cmake --build build");

}  // namespace qv
