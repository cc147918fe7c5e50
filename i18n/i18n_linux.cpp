// Messages through glibc's gettext.
#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <system_error>

#include "i18n/i18n.h"

namespace qv::i18n {

void setUp(const std::string& localeDir, std::string_view) {
    // Sets every category from the environment, so it must run before the LC_NUMERIC line, which
    // it would otherwise undo.
    std::setlocale(LC_ALL, "");
    // Numbers stay as the C locale writes them ("0.5", not "0,5"): programs read them too.
    std::setlocale(LC_NUMERIC, "C");
    if (!localeDir.empty()) ::bindtextdomain(kDomain, localeDir.c_str());
    ::bind_textdomain_codeset(kDomain, "UTF-8");
    ::textdomain(kDomain);
}

void useSourceLanguage() {
    // In the C locale gettext returns the source text even when LANGUAGE is set.
    std::setlocale(LC_ALL, "C");
}

std::string localeDirBesideProgram() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // Drops the program's name, then its folder: /opt/x/bin/tool gives /opt/x/share/locale.
    return (program.parent_path().parent_path() / "share" / "locale").string();
}

const char* tr(const char* english) {
    return ::dgettext(kDomain, english);
}

const char* trn(const char* singular, const char* plural, unsigned long n) {
    // Without a translation, gettext picks singular for n == 1, otherwise plural.
    return ::dngettext(kDomain, singular, plural, n);
}

}  // namespace qv::i18n
