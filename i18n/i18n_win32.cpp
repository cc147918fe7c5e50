// Messages on Windows: the catalogues are built into the program (no gettext here), and the
// language is the user's UI language, as Windows programs choose it; LANGUAGE overrides it.
#include <windows.h>

#include <array>
#include <atomic>

#include "i18n/i18n.h"

namespace qv::i18n {

namespace builtin {
extern const std::uint8_t ru[];
extern const std::size_t ru_size;
}  // namespace builtin

namespace {

struct Language {
    std::string_view code;  // as LANGUAGE names it
    LANGID primary;         // as Windows names it
    std::span<const std::uint8_t> bytes;
    Catalogue::PluralRule plural;
};

const std::array<Language, 1> kLanguages{{
    {"ru", LANG_RUSSIAN, {builtin::ru, builtin::ru_size}, russianPlural},
}};

// The catalogues, read once (they are constant; a bad one leaves its language English).
const std::array<std::optional<Catalogue>, kLanguages.size()>& catalogues() {
    static const auto read = [] {
        std::array<std::optional<Catalogue>, kLanguages.size()> all;
        for (std::size_t i = 0; i < kLanguages.size(); ++i)
            all[i] = Catalogue::read(kLanguages[i].bytes, kLanguages[i].plural);
        return all;
    }();
    return read;
}

// The process's language, as its locale is on Linux: set by setUp and useSourceLanguage from
// main before any thread starts, read by every thread after. -1: English.
std::atomic<int> chosen{-1};

const Catalogue* active() {
    const int index = chosen.load(std::memory_order_acquire);
    if (index < 0) return nullptr;
    const auto& catalogue = catalogues()[static_cast<std::size_t>(index)];
    return catalogue ? &*catalogue : nullptr;
}

// The language of a LANGUAGE entry: "ru", "ru_RU", "ru_RU.UTF-8", "ru@..." name Russian.
std::string_view languageOf(std::string_view entry) {
    return entry.substr(0, entry.find_first_of("_.@"));
}

// The first language of the list ("ru:en") that is English or one we carry: its index, -1 for
// English, as when the list names none of them (gettext falls back to English too).
int fromList(std::string_view languages) {
    while (!languages.empty()) {
        const auto end = languages.find(':');
        const auto language = languageOf(languages.substr(0, end));
        if (language == "en" || language == "C" || language == "POSIX") return -1;
        for (std::size_t i = 0; i < kLanguages.size(); ++i)
            if (language == kLanguages[i].code) return static_cast<int>(i);
        if (end == std::string_view::npos) break;
        languages.remove_prefix(end + 1);
    }
    return -1;
}

int fromUserInterface() {
    const LANGID primary = PRIMARYLANGID(::GetUserDefaultUILanguage());
    for (std::size_t i = 0; i < kLanguages.size(); ++i)
        if (primary == kLanguages[i].primary) return static_cast<int>(i);
    return -1;
}

}  // namespace

void setUp(const std::string&, std::string_view languages) {
    chosen.store(languages.empty() ? fromUserInterface() : fromList(languages),
                 std::memory_order_release);
}

void useSourceLanguage() {
    chosen.store(-1, std::memory_order_release);
}

std::string localeDirBesideProgram() {
    return {};
}

const char* tr(const char* english) {
    const auto* catalogue = active();
    const char* text = catalogue ? catalogue->find(english) : nullptr;
    return text ? text : english;
}

const char* trn(const char* singular, const char* plural, unsigned long n) {
    const auto* catalogue = active();
    const char* text = catalogue ? catalogue->findPlural(singular, n) : nullptr;
    if (text) return text;
    return n == 1 ? singular : plural;
}

}  // namespace qv::i18n
