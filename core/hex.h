// The hex form: two characters a byte, high nibble first, 0-9 and upper-case A-F,
// no separator and no prefix.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::string toHex(std::string_view bytes);

}  // namespace qv
