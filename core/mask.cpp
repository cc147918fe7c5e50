/*
 * Compares byte texts without regard to A-Z case, either whole against whole or against a wildcard
 * mask in one loop without recursion.
 */
#include "core/mask.h"

#include <cstddef>

namespace qv {
namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool single(char t, char m) {
    if (m == '?') return true;
    if (m == '#') return t >= '0' && t <= '9';
    return lower(t) == lower(m);
}

}  // namespace

bool maskMatches(std::string_view text, std::string_view mask) {
    // Greedy matching with one backtrack point: the position after the last "*".
    std::size_t t = 0;
    std::size_t m = 0;
    std::size_t starMask = std::string_view::npos;
    std::size_t starText = 0;
    while (t < text.size()) {
        // Tested before single(), so a "*" in the text cannot use up the mask's star as a plain
        // character.
        if (m < mask.size() && mask[m] == '*') {
            starMask = ++m;
            starText = t;
        } else if (m < mask.size() && single(text[t], mask[m])) {
            ++t;
            ++m;
        } else if (starMask != std::string_view::npos) {
            // The last "*" takes one more character and matching resumes after it: "aab" against
            // "*ab" fails at the second "a", then matches with "*" holding the first.
            m = starMask;
            t = ++starText;
        } else {
            return false;
        }
    }
    // With the text used up, only stars may remain, since they can match nothing.
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace qv
