// The language of the command-line programs' messages: English in the source, other languages
// from GNU gettext catalogues chosen by the user's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
// Texts that programs read (JSON keys and values, the simulated device's summary words) are
// never passed through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::i18n {

// The catalogues' domain: share/locale/LANG/LC_MESSAGES/quorvalinda.mo.
inline constexpr const char* kDomain = "quorvalinda";

// Takes the user's language and finds the catalogues in `localeDir`. Called once from main before
// any thread starts; until then (and where no catalogue fits) every text stays English.
// `languages` is the LANGUAGE variable as main read it ("ru", "ru_RU:en"), or empty: on Linux
// gettext reads it on its own; on Windows it overrides the user's UI language, and the
// catalogues are inside the program (localeDir is not used).
void setUp(const std::string& localeDir, std::string_view languages = {});

// Back to the source language (English) for every text, the system's own (strerror) included:
// output meant for programs (--json) reads the same under every locale.
void useSourceLanguage();

// The catalogue folder beside a program installed as PREFIX/bin/NAME: PREFIX/share/locale. The
// build tree has the same shape (build/bin, build/share/locale), so that a program finds its
// catalogues wherever it runs from. Empty when the program's own path is unknown.
std::string localeDirBesideProgram();

// The text in the user's language, or `english` itself. The result lives as long as the
// program.
const char* tr(const char* english);

// Marks a text for the catalogue where it is defined (a table of constants); tr() translates it
// where it is shown.
constexpr const char* N_(const char* english) {
    return english;
}

// The singular or plural form for `n`, by the rules of the user's language.
const char* trn(const char* singular, const char* plural, unsigned long n);

// A compiled message catalogue (msgfmt's .mo format, in either byte order), read in place: the
// Windows programs carry theirs inside. Nothing is copied; `bytes` outlive the catalogue.
class Catalogue {
  public:
    // The form (0, 1, 2...) of a plural for `n`, by the rules of the catalogue's language.
    using PluralRule = unsigned (*)(unsigned long n);

    // The catalogue, or nothing when `bytes` are no well-formed catalogue.
    static std::optional<Catalogue> read(std::span<const std::uint8_t> bytes, PluralRule plural);

    // The translation of `english`, or null when the catalogue has none.
    const char* find(const char* english) const;
    // The form for `n` of the plural whose singular is `singular`, or null.
    const char* findPlural(const char* singular, unsigned long n) const;

  private:
    Catalogue(std::span<const std::uint8_t> bytes, bool swapped, std::uint32_t count,
              std::uint32_t originals, std::uint32_t translations, PluralRule plural);
    std::uint32_t word(std::size_t at) const;
    // The string of entry `index` in the table at `table`, and its length.
    std::string_view entry(std::uint32_t table, std::uint32_t index) const;
    std::optional<std::uint32_t> indexOf(const char* english) const;

    std::span<const std::uint8_t> bytes_;
    bool swapped_;
    std::uint32_t count_;
    std::uint32_t originals_;
    std::uint32_t translations_;
    PluralRule plural_;
};

// The plural forms of Russian: 1, 21, 31... (0); 2-4, 22-24... (1); the rest (2).
unsigned russianPlural(unsigned long n);

// `pattern` with each "{}" replaced by the next value, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// The words that the command-line parser (CLI11's App) writes into --help on its own, in the
// user's language. Call before adding options: they take the group name then.
template <class App>
void translateHelp(App& app) {
    app.option_defaults()->group(tr("Options"));
    app.set_help_flag("-h,--help", tr("Print this help message and exit"));
    const auto formatter = app.get_formatter();
    formatter->label("Usage", tr("Usage"));
    formatter->label("OPTIONS", tr("OPTIONS"));
    formatter->label("Needs", tr("Needs"));
    formatter->label("Excludes", tr("Excludes"));
}

}  // namespace qv::i18n
