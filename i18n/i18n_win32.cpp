// The Windows programs speak English: Windows has no gettext of its own, and the catalogues are
// installed the Linux desktop's way only.
#include "i18n/i18n.h"

namespace qv::i18n {

void setUp(const std::string&) {}

void useSourceLanguage() {}

std::string localeDirBesideProgram() {
    return {};
}

const char* tr(const char* english) {
    return english;
}

const char* trn(const char* singular, const char* plural, unsigned long n) {
    return n == 1 ? singular : plural;
}

}  // namespace qv::i18n
