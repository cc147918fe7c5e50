/*
 * Reads a variant value as a truth, a text or a 32-bit integer; each reading tests which
 * alternative is held and has a fixed answer for the rest.
 */
#include "core/data_value.h"

#include <limits>

namespace qv {

bool DataValue::truth() const {
    if (const auto* i = std::get_if<std::int32_t>(&v_)) return *i != 0;
    // Whatever is not an integer counts as true, even an empty text.
    return true;
}

std::string DataValue::text() const {
    if (const auto* s = std::get_if<std::string>(&v_)) return *s;
    if (const auto* i = std::get_if<std::int32_t>(&v_)) return std::to_string(*i);
    return {};
}

std::int32_t DataValue::toInt() const {
    if (const auto* i = std::get_if<std::int32_t>(&v_)) return *i;
    const auto* s = std::get_if<std::string>(&v_);
    if (s == nullptr) return 0;
    std::size_t pos = 0;
    bool negative = false;
    if (pos < s->size() && ((*s)[pos] == '-' || (*s)[pos] == '+')) {
        negative = (*s)[pos] == '-';
        ++pos;
    }
    // The limit is 2147483648, one above the largest value, so that -2147483648 can still be
    // reached.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; pos < s->size() && (*s)[pos] >= '0' && (*s)[pos] <= '9'; ++pos) {
        magnitude = magnitude * 10 + ((*s)[pos] - '0');
        // Clamping after each digit keeps a long number from overflowing 64 bits.
        if (magnitude > kLimit) magnitude = kLimit;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace qv
