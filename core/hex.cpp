/*
 * Builds hex text by looking up each byte's two nibbles in a digit table.
 */
#include "core/hex.h"

namespace qv {

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up would otherwise give negative indexes.
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

}  // namespace qv
