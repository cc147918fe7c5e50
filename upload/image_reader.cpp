/*
 * Copies the image up front, so the caller's buffer need not outlive the reader.
 */
#include "upload/image_reader.h"

namespace qv {

ImageReader::ImageReader(std::span<const std::uint8_t> image)
    : image_(image.begin(), image.end()) {}

std::uint8_t ImageReader::readByte() {
    if (position_ >= image_.size()) return 0;
    return image_[position_++];
}

}  // namespace qv
