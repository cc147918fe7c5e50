// The program's own texts and everything the device sends are single-byte Windows-1251 text.
// These conversions connect them with the UTF-8 of the source code, the terminal and the toolkit.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Every byte becomes one Unicode character, in UTF-8. Control characters pass unchanged;
// the one unassigned byte (0x98) becomes U+FFFD.
std::string cp1251ToUtf8(std::string_view bytes);

// The inverse for texts written in the source: characters that Windows-1251 lacks become '?'.
std::string utf8ToCp1251(std::string_view utf8);

// Lower-cases the letters A to Z; every other byte is left as it is.
std::string lowerAscii(std::string_view bytes);

}  // namespace qv
