// Fuzzes the port-name rules. The input is split at line feeds into up to three names; the
// whole input and each name go through both name rules, and the three names through the
// natural order of a listing.
//
// Invariants: a name that posixPortNumber accepts is an absolute path under /dev with no ".."
// component and no NUL byte (it is handed to open() as a C string), and its number is its
// trailing digits plus one, at most 255 (1 without digits); comPortNumber follows the COM
// rules exactly (at most 6 characters, "COM" in any letter case, the digits after it up to
// the first other character, 1 to 255) and so is 0 for every name longer than 6; the natural
// order is a strict total order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "serial/serial.h"
#include "serial/serial_internal.h"

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool hasDotDotComponent(std::string_view path) {
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(begin, end - begin) == "..") return true;
        begin = end + 1;
    }
    return false;
}

std::int32_t referencePosixNumber(std::string_view name) {
    std::size_t start = name.size();
    while (start > 0 && isDigit(name[start - 1]))
        --start;
    std::string_view digits = name.substr(start);
    while (!digits.empty() && digits.front() == '0')
        digits.remove_prefix(1);
    if (digits.size() > 3) return 255;
    std::int32_t value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value + 1 > 255 ? 255 : value + 1;
}

std::int32_t referenceComNumber(std::string_view name) {
    if (name.size() > 6 || name.size() < 3) return 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = name[i];
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper != "COM"[i]) return 0;
    }
    std::int32_t value = 0;
    for (std::size_t i = 3; i < name.size() && isDigit(name[i]); ++i) {
        value = value * 10 + (name[i] - '0');
    }
    return value >= 1 && value <= 255 ? value : 0;
}

void checkName(std::string_view name) {
    const std::int32_t posix = qv::posixPortNumber(name);
    QV_FUZZ_CHECK(posix >= 0 && posix <= 255);
    if (posix != 0) {
        QV_FUZZ_CHECK(name.starts_with("/dev/"));
        QV_FUZZ_CHECK(!hasDotDotComponent(name));
        QV_FUZZ_CHECK(name.find('\0') == std::string_view::npos);
        QV_FUZZ_CHECK(posix == referencePosixNumber(name));
    }

    const std::int32_t com = qv::comPortNumber(name);
    QV_FUZZ_CHECK(com >= 0 && com <= 255);
    if (name.size() > 6) QV_FUZZ_CHECK(com == 0);
    QV_FUZZ_CHECK(com == referenceComNumber(name));
}

void checkOrder(std::string_view a, std::string_view b, std::string_view c) {
    using qv::serial_detail::naturalLess;
    const auto equivalent = [](std::string_view x, std::string_view y) {
        return !naturalLess(x, y) && !naturalLess(y, x);
    };
    QV_FUZZ_CHECK(!naturalLess(a, a));
    if (naturalLess(a, b)) QV_FUZZ_CHECK(!naturalLess(b, a));
    if (naturalLess(a, b) && naturalLess(b, c)) QV_FUZZ_CHECK(naturalLess(a, c));
    if (equivalent(a, b) && equivalent(b, c)) QV_FUZZ_CHECK(equivalent(a, c));
    // Total: only equal names are equivalent, so a listing's order never depends on the
    // order the system reported the names in.
    if (equivalent(a, b)) QV_FUZZ_CHECK(a == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkName(input);

    std::string_view names[3];
    std::string_view rest = input;
    for (auto& name : names) {
        const std::size_t end = rest.find('\n');
        name = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        checkName(name);
    }
    checkOrder(names[0], names[1], names[2]);
    checkOrder(names[2], names[1], names[0]);
    checkOrder(names[1], names[0], names[2]);
    return 0;
}
