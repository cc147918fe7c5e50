// Fuzzes the DataValue rules. The whole input is taken as a string value and its first four
// bytes (zero-padded) as an integer value; each is checked against the truth, text and
// integer rules, the integer rule against a plain reference: an optional "-" or "+", then
// the decimal digits up to the first other character (none give 0), beyond the 32-bit range
// saturated.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/data_value.h"
#include "fuzz/fuzz_check.h"

namespace {

using qv::DataValue;

std::int32_t referenceInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::size_t end = 0;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9')
        ++end;
    std::string_view digits = s.substr(0, end);
    while (!digits.empty() && digits.front() == '0')
        digits.remove_prefix(1);
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    if (digits.size() > 10)
        return negative ? static_cast<std::int32_t>(kMin) : static_cast<std::int32_t>(kMax);
    std::int64_t magnitude = 0;
    for (const char c : digits)
        magnitude = magnitude * 10 + (c - '0');
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > kMax) return static_cast<std::int32_t>(kMax);
    if (value < kMin) return static_cast<std::int32_t>(kMin);
    return static_cast<std::int32_t>(value);
}

std::string referenceDecimal(std::int32_t i) {
    std::int64_t v = i;
    const bool negative = v < 0;
    if (negative) v = -v;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
        v /= 10;
    } while (v != 0);
    return negative ? "-" + digits : digits;
}

void checkString(const std::string& s) {
    const DataValue value(s);
    QV_FUZZ_CHECK(value.isString() && !value.isInt() && !value.isNull());
    QV_FUZZ_CHECK(value.truth());  // every string, "0" and "" included, is true
    QV_FUZZ_CHECK(value.text() == s);
    QV_FUZZ_CHECK(value.toInt() == referenceInteger(s));
    QV_FUZZ_CHECK(DataValue(std::string_view(s)) == value);
    const DataValue copy = value;
    QV_FUZZ_CHECK(copy == value && copy.text() == s);
}

void checkInteger(std::int32_t i) {
    const DataValue value(i);
    QV_FUZZ_CHECK(value.isInt() && !value.isString() && !value.isNull());
    QV_FUZZ_CHECK(value.truth() == (i != 0));
    QV_FUZZ_CHECK(value.text() == referenceDecimal(i));
    QV_FUZZ_CHECK(value.toInt() == i);
    // The text of an integer reads back as the same integer, but as a string it is another
    // value, and a true one.
    const DataValue asText(value.text());
    QV_FUZZ_CHECK(asText.toInt() == i);
    QV_FUZZ_CHECK(asText.truth());
    QV_FUZZ_CHECK(!(asText == value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string s(reinterpret_cast<const char*>(data), size);
    checkString(s);

    std::uint32_t bits = 0;
    if (size > 0) std::memcpy(&bits, data, size < sizeof bits ? size : sizeof bits);
    checkInteger(static_cast<std::int32_t>(bits));

    const DataValue null;
    QV_FUZZ_CHECK(null.isNull() && null.truth() && null.text().empty() && null.toInt() == 0);
    QV_FUZZ_CHECK(!(null == DataValue(std::string())) && !(null == DataValue(0)));
    return 0;
}
