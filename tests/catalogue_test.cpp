// The compiled catalogue as the Windows programs read it: msgfmt's output in either byte order,
// the same answers as gettext gives from the same file, and nothing read from a damaged one.
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using qv::i18n::Catalogue;

const char* const kPo = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\n"

msgid "Exit codes:"
msgstr "Коды выхода:"

msgid "Exit"
msgstr "Выход"

msgid "error: {}\n"
msgstr "ошибка: {}\n"

msgid "two\nlines \"quoted\" \\ {}"
msgstr "две\nстроки «в кавычках» \\ {}"

msgid "{} page"
msgid_plural "{} pages"
msgstr[0] "{} страница"
msgstr[1] "{} страницы"
msgstr[2] "{} страниц"

#, fuzzy
msgid "not sure"
msgstr "не уверен"

msgid "untranslated"
msgstr ""
)";

// What a translation is, message by message: the catalogue's answer, or null for none.
struct Expected {
    const char* english;
    const char* russian;
};
const std::vector<Expected> kExpected = {
    {"Exit codes:", "Коды выхода:"},
    {"Exit", "Выход"},  // a prefix of another message is a message of its own
    {"error: {}\n", "ошибка: {}\n"},
    {"two\nlines \"quoted\" \\ {}", "две\nстроки «в кавычках» \\ {}"},
    {"not sure", nullptr},      // fuzzy: msgfmt leaves it out
    {"untranslated", nullptr},  // no text
    {"Exit codes", nullptr},    // a prefix of a message is none
    {"Exit codes:!", nullptr},  // nor is a longer text
    {"", nullptr},              // the header is no message
    {"zzz", nullptr},           // past the last
    {"", nullptr},
};

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// kPo compiled by msgfmt in the given byte order, as DIR/ru/LC_MESSAGES/qvtest.mo.
std::filesystem::path compile(const qv::test::ScratchDir& dir, const std::string& endianness) {
    const auto po = dir.path() / "test.po";
    std::ofstream(po) << kPo;
    const auto folder = dir.path() / "ru" / "LC_MESSAGES";
    std::filesystem::create_directories(folder);
    const auto mo = folder / "qvtest.mo";
    qv::test::Process msgfmt(
        {QV_MSGFMT, "--endianness=" + endianness, "--output-file=" + mo.string(), po.string()});
    EXPECT_EQ(msgfmt.wait(30s), 0) << msgfmt.err();
    return mo;
}

class CatalogueIn : public testing::TestWithParam<std::string> {};

TEST_P(CatalogueIn, AnswersEveryMessage) {
    qv::test::ScratchDir dir;
    const auto bytes = readFile(compile(dir, GetParam()));
    const auto catalogue = Catalogue::read(bytes, qv::i18n::russianPlural);
    ASSERT_TRUE(catalogue.has_value());
    for (const auto& e : kExpected) {
        SCOPED_TRACE(e.english);
        const char* found = catalogue->find(e.english);
        if (e.russian == nullptr)
            EXPECT_EQ(found, nullptr) << found;
        else
            EXPECT_STREQ(found, e.russian);
    }
    EXPECT_EQ(catalogue->findPlural("{} pages", 2), nullptr) << "the plural is no key";
}

// The plural forms for every count as gettext chooses them from the catalogue's own rule.
TEST_P(CatalogueIn, ChoosesThePluralFormAsGettextDoes) {
    qv::test::ScratchDir dir;
    const auto bytes = readFile(compile(dir, GetParam()));
    const auto catalogue = Catalogue::read(bytes, qv::i18n::russianPlural);
    ASSERT_TRUE(catalogue.has_value());
    ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr)
        << "the ru_RU.UTF-8 locale is missing";
    ::bindtextdomain("qvtest", dir.name().c_str());
    ::bind_textdomain_codeset("qvtest", "UTF-8");
    ASSERT_STREQ(::dgettext("qvtest", "Exit"), "Выход") << "gettext did not take the catalogue";
    for (unsigned long n = 0; n <= 1000; ++n) {
        SCOPED_TRACE(n);
        EXPECT_STREQ(catalogue->findPlural("{} page", n),
                     ::dngettext("qvtest", "{} page", "{} pages", n));
    }
    std::setlocale(LC_ALL, "C");
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, CatalogueIn, testing::Values("little", "big"));

// A catalogue cut short anywhere, or with a word of its tables spoilt, is no catalogue (and
// reading it reads nothing outside it).
TEST(Catalogue, RefusesADamagedOne) {
    qv::test::ScratchDir dir;
    const auto bytes = readFile(compile(dir, "little"));
    ASSERT_TRUE(Catalogue::read(bytes, qv::i18n::russianPlural).has_value());
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(Catalogue::read(std::span(bytes.data(), size), qv::i18n::russianPlural));
    }
    // The magic number, the count, the tables' offsets, an original's length and offset.
    for (const std::size_t at : {0u, 8u, 12u, 16u, 28u, 32u}) {
        auto spoilt = bytes;
        spoilt[at + 3] = 0x7f;
        SCOPED_TRACE(at);
        EXPECT_FALSE(Catalogue::read(spoilt, qv::i18n::russianPlural));
    }
    EXPECT_FALSE(Catalogue::read(bytes, nullptr));
}

// The project's own Russian catalogue, as the Windows programs carry it, answers as gettext does
// on Linux.
TEST(Catalogue, TheRussianCatalogueAnswersAsGettext) {
    const auto bytes = readFile(QV_RU_MO);
    const auto catalogue = Catalogue::read(bytes, qv::i18n::russianPlural);
    ASSERT_TRUE(catalogue.has_value());
    ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr);
    const auto locale = std::filesystem::path(QV_RU_MO).parent_path().parent_path().parent_path();
    ::bindtextdomain(qv::i18n::kDomain, locale.c_str());
    ::bind_textdomain_codeset(qv::i18n::kDomain, "UTF-8");
    for (const char* english :
         {"Exit codes:", "Options", "error: {}\n", "Run with --help for more information.",
          "Print this help message and exit"}) {
        SCOPED_TRACE(english);
        const char* russian = ::dgettext(qv::i18n::kDomain, english);
        ASSERT_STRNE(russian, english) << "gettext has no Russian text of it";
        EXPECT_STREQ(catalogue->find(english), russian);
    }
    std::setlocale(LC_ALL, "C");
}

}  // namespace
