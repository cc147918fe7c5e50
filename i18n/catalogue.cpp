// Reading a compiled message catalogue: a header of 32-bit words, then two tables of (length,
// offset) pairs, the originals sorted as strcmp sorts them and their translations in the same
// order. A plural's original is "singular\0plural", its translation the forms one after another,
// each ending with \0.
#include <cstring>

#include "i18n/i18n.h"

namespace qv::i18n {
namespace {

constexpr std::uint32_t kMagic = 0x950412de;
constexpr std::uint32_t kMagicSwapped = 0xde120495;
constexpr std::size_t kHeaderBytes = 28;

std::uint32_t littleEndianWord(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint32_t swap(std::uint32_t w) {
    return (w >> 24) | ((w >> 8) & 0xff00) | ((w << 8) & 0xff0000) | (w << 24);
}

}  // namespace

Catalogue::Catalogue(std::span<const std::uint8_t> bytes, bool swapped, std::uint32_t count,
                     std::uint32_t originals, std::uint32_t translations, PluralRule plural)
    : bytes_(bytes),
      swapped_(swapped),
      count_(count),
      originals_(originals),
      translations_(translations),
      plural_(plural) {}

std::uint32_t Catalogue::word(std::size_t at) const {
    const auto w = littleEndianWord(bytes_, at);
    return swapped_ ? swap(w) : w;
}

std::string_view Catalogue::entry(std::uint32_t table, std::uint32_t index) const {
    const std::size_t at = table + std::size_t{index} * 8;
    return {reinterpret_cast<const char*>(bytes_.data()) + word(at + 4), word(at)};
}

std::optional<Catalogue> Catalogue::read(std::span<const std::uint8_t> bytes, PluralRule plural) {
    if (bytes.size() < kHeaderBytes || plural == nullptr) return std::nullopt;
    const auto magic = littleEndianWord(bytes, 0);
    if (magic != kMagic && magic != kMagicSwapped) return std::nullopt;
    Catalogue c(bytes, magic == kMagicSwapped, 0, 0, 0, plural);
    if (c.word(4) >> 16 != 0) return std::nullopt;  // a major revision we do not know
    const std::uint64_t count = c.word(8);
    const std::uint64_t originals = c.word(12);
    const std::uint64_t translations = c.word(16);
    for (const auto table : {originals, translations})
        if (table % 4 != 0 || table + count * 8 > bytes.size()) return std::nullopt;
    c.count_ = static_cast<std::uint32_t>(count);
    c.originals_ = static_cast<std::uint32_t>(originals);
    c.translations_ = static_cast<std::uint32_t>(translations);
    // Every string lies inside and ends with \0; the originals are in order.
    for (std::uint32_t i = 0; i < c.count_; ++i) {
        for (const auto table : {c.originals_, c.translations_}) {
            const std::size_t at = table + std::size_t{i} * 8;
            const std::uint64_t length = c.word(at);
            const std::uint64_t offset = c.word(at + 4);
            if (offset + length >= bytes.size() ||
                bytes[static_cast<std::size_t>(offset + length)] != 0)
                return std::nullopt;
        }
        if (i > 0 &&
            std::strcmp(c.entry(c.originals_, i - 1).data(), c.entry(c.originals_, i).data()) >= 0)
            return std::nullopt;
    }
    return c;
}

std::optional<std::uint32_t> Catalogue::indexOf(const char* english) const {
    // The header's entry (the empty original) is no message.
    if (english == nullptr || *english == '\0') return std::nullopt;
    std::uint32_t low = 0;
    std::uint32_t high = count_;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        // strcmp stops at a plural original's first \0: its singular is the key.
        const int order = std::strcmp(english, entry(originals_, middle).data());
        if (order == 0) return middle;
        if (order < 0)
            high = middle;
        else
            low = middle + 1;
    }
    return std::nullopt;
}

const char* Catalogue::find(const char* english) const {
    const auto index = indexOf(english);
    if (!index) return nullptr;
    const auto text = entry(translations_, *index);
    // An untranslated message is kept out of the catalogue by msgfmt; an empty one is no text.
    return text.empty() ? nullptr : text.data();
}

const char* Catalogue::findPlural(const char* singular, unsigned long n) const {
    const auto index = indexOf(singular);
    if (!index) return nullptr;
    const auto forms = entry(translations_, *index);
    std::size_t at = 0;
    for (unsigned form = plural_(n); form > 0; --form) {
        const auto end = forms.find('\0', at);
        if (end == std::string_view::npos) return nullptr;  // fewer forms than the rule names
        at = end + 1;
    }
    return at < forms.size() ? forms.data() + at : nullptr;
}

unsigned russianPlural(unsigned long n) {
    if (n % 10 == 1 && n % 100 != 11) return 0;
    if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 10 || n % 100 >= 20)) return 1;
    return 2;
}

}  // namespace qv::i18n
