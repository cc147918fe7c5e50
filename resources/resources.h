// Read-only resources linked into the programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

inline constexpr std::size_t kImageSize = 260096;  // 1016 pages of 256 bytes

// STREAM0: the firmware image, exactly kImageSize bytes.
std::span<const std::uint8_t> embeddedImage();

}  // namespace qv
