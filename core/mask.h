// The mask comparison shared by identification and answer checking.
#pragma once

#include <string_view>

namespace qv {

// Matches a whole text against a whole mask, both lower-cased (A-Z) first: "*" stands for any
// run of characters including none, "?" for exactly one, "#" for one decimal digit, and every
// other character for itself.
bool maskMatches(std::string_view text, std::string_view mask);

// Whole-text equality with the letters A-Z compared without regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qv
