/*
 * One left-to-right pass over the pattern: a "{}" inside an inserted value is never filled in
 * turn, placeholders beyond the last value stay as written, and surplus values are dropped.
 */
#include "i18n/i18n.h"

namespace qv::i18n {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(pattern.size());
    auto next = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
            next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace qv::i18n
