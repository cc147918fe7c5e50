// Port-name rules: which names are ports, the number a name gives, and the order of a listing.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace qv {
namespace {

// The ceiling of both number rules: posixPortNumber clamps to it, comPortNumber refuses anything
// above it.
constexpr std::int32_t kHighestPort = 255;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when some component of the path after the root is a real name, and none is "..".
bool componentsAreSafe(std::string_view rest) {
    // "." and empty components are passed over but do not count as a name, so "./" alone gives
    // false.
    bool named = false;
    std::size_t begin = 0;
    // With <= a trailing slash still yields its last, empty component; begin then becomes size + 1
    // and the loop ends.
    while (begin <= rest.size()) {
        std::size_t end = rest.find('/', begin);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view component = rest.substr(begin, end - begin);
        if (component == "..") return false;
        if (!component.empty() && component != ".") named = true;
        begin = end + 1;
    }
    return named;
}

}  // namespace

std::int32_t posixPortNumber(std::string_view name) {
    constexpr std::string_view kDevRoot = "/dev/";
    if (!name.starts_with(kDevRoot)) return 0;
    // A C string ends at the first NUL, so a system call would see a shorter name than the one
    // judged here.
    if (name.find('\0') != std::string_view::npos) return 0;
    if (!componentsAreSafe(name.substr(kDevRoot.size()))) return 0;

    std::size_t digits = name.size();
    while (digits > 0 && isDigit(name[digits - 1]))
        --digits;
    std::int32_t value = 0;
    for (std::size_t i = digits; i < name.size(); ++i) {
        value = value * 10 + (name[i] - '0');
        // Checked at every digit, so value is below 255 before each multiplication and cannot
        // overflow: /dev/pts/300 goes 3, 30, 300 and returns 255. A result of 254 still fits the
        // plus one below.
        if (value >= kHighestPort) return kHighestPort;  // grows with every further digit
    }
    return value + 1;
}

std::int32_t comPortNumber(std::string_view name) {
    if (name.size() < 3 || name.size() > 6) return 0;
    if (upperAscii(name[0]) != 'C' || upperAscii(name[1]) != 'O' || upperAscii(name[2]) != 'M')
        return 0;
    std::int32_t value = 0;
    for (std::size_t i = 3; i < name.size() && isDigit(name[i]); ++i)
        value = value * 10 + (name[i] - '0');  // at most three digits fit in six characters
    // COM12x gives 12, since counting stops at the x; a bare COM, COM0 and COM256 all give 0.
    return value >= 1 && value <= kHighestPort ? value : 0;
}

namespace serial_detail {

// Orders text by byte and runs of digits by value: COM9 comes before COM10, because after the
// equal COM one significant digit meets two.
bool naturalLess(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        // A digit facing a non-digit is compared as a plain byte; only two digits start a
        // comparison by value.
        if (!isDigit(a[i]) || !isDigit(b[j])) {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
            continue;
        }
        std::size_t aEnd = i;
        while (aEnd < a.size() && isDigit(a[aEnd]))
            ++aEnd;
        std::size_t bEnd = j;
        while (bEnd < b.size() && isDigit(b[bEnd]))
            ++bEnd;
        // Compare the values without converting: fewer significant digits is smaller.
        std::size_t aSig = i;
        // Stops before the run's last digit, so "0" and "00" both keep one significant digit.
        while (aSig + 1 < aEnd && a[aSig] == '0')
            ++aSig;
        std::size_t bSig = j;
        while (bSig + 1 < bEnd && b[bSig] == '0')
            ++bSig;
        if (aEnd - aSig != bEnd - bSig) return aEnd - aSig < bEnd - bSig;
        const int byDigits = a.substr(aSig, aEnd - aSig).compare(b.substr(bSig, bEnd - bSig));
        if (byDigits != 0) return byDigits < 0;
        // Equal values: the shorter spelling (fewer leading zeros) first, so the order is total.
        if (aEnd - i != bEnd - j) return aEnd - i < bEnd - j;
        i = aEnd;
        j = bEnd;
    }
    // One name has run out: a prefix sorts before the longer name, and equal names give false, as
    // a strict ordering for sorting requires.
    return a.size() - i < b.size() - j;
}

}  // namespace serial_detail
std::vector<std::string> distinctPorts(const std::vector<std::string>& names) {
    std::vector<std::string> distinct;
    std::vector<std::uint64_t> devices;
    for (const std::string& name : names) {
        const std::uint64_t device = deviceOf(name);
        if (device != 0 && std::find(devices.begin(), devices.end(), device) != devices.end())
            continue;
        // Zero means no device, not a shared one, so it is never recorded and two names that lead
        // nowhere both stay.
        if (device != 0) devices.push_back(device);
        distinct.push_back(name);
    }
    return distinct;
}

std::vector<std::string> splitPortList(std::string_view list) {
    std::vector<std::string> entries;
    std::size_t begin = 0;
    // Reaching list.size() keeps the entry after a final colon: "a:" gives "a" and "", and an
    // empty list gives one empty entry.
    while (begin <= list.size()) {
        std::size_t end = list.find(':', begin);
        if (end == std::string_view::npos) end = list.size();
        entries.emplace_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return entries;
}

}  // namespace qv
