// The language of the command-line programs' messages: English in the source, other languages
// from GNU gettext catalogues chosen by the user's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
// Texts that programs read (JSON keys and values, the simulated device's summary words) are
// never passed through here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::i18n {

// The catalogues' domain: share/locale/LANG/LC_MESSAGES/quorvalinda.mo.
inline constexpr const char* kDomain = "quorvalinda";

// Takes the user's locale and finds the catalogues in `localeDir`. Called once from main before
// any thread starts; until then (and where no catalogue fits) every text stays English.
void setUp(const std::string& localeDir);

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
