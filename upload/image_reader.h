// The firmware image reader: an in-memory copy of the image and a read position that only
// moves forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

class ImageReader {
  public:
    explicit ImageReader(std::span<const std::uint8_t> image);

    // The byte at the position, which then moves on by one; at the end of the image 0, and
    // the position stays.
    std::uint8_t readByte();
    std::size_t position() const { return position_; }
    // True once every byte of the image has been read.
    bool exhausted() const { return position_ == image_.size(); }

  private:
    std::vector<std::uint8_t> image_;
    std::size_t position_ = 0;
};

}  // namespace qv
