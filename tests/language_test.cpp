// The command-line programs' language: Russian from the catalogue when the user's locale asks
// for it, English otherwise, and output meant for programs (--json) the same under every locale.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// The locale variables a test sets; everything else of the kind is removed from the child's
// environment so that the machine's own settings cannot decide.
const std::vector<std::string> kLocaleVariables = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
const std::vector<std::string> kRussian = {"LANGUAGE=ru", "LANG=ru_RU.UTF-8"};
const std::vector<std::string> kC = {"LANG=C"};

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    qv::test::Process child(argv, env, kLocaleVariables);
    Outcome result;
    const auto code = child.wait(30s);
    result.code = code ? *code : -1;
    result.out = child.out();
    result.err = child.err();
    return result;
}

struct LanguageCase {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    const char* expected;  // in standard output or error
    const char* absent;    // the same place in the other language
};

void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.name;
}

class Language : public testing::TestWithParam<LanguageCase> {};

TEST_P(Language, FollowsTheUsersLocale) {
    const LanguageCase& c = GetParam();
    const Outcome r = run(c.argv, c.env);
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.expected), std::string::npos) << all;
    EXPECT_EQ(all.find(c.absent), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Language,
    testing::Values(
        LanguageCase{"FlashHelpRussian",
                     {QV_FLASH_PROGRAM, "--help"},
                     kRussian,
                     "Коды выхода:",
                     "Exit codes:"},
        LanguageCase{
            "FlashHelpEnglish", {QV_FLASH_PROGRAM, "--help"}, kC, "Exit codes:", "Коды выхода:"},
        // LANG alone is enough; LANGUAGE only orders the languages to try.
        LanguageCase{"FlashHelpLangOnly",
                     {QV_FLASH_PROGRAM, "--help"},
                     {"LANG=ru_RU.UTF-8"},
                     "Показать эту справку и выйти",
                     "Print this help message"},
        // A language without a catalogue falls back to English.
        LanguageCase{"FlashHelpNoCatalogue",
                     {QV_FLASH_PROGRAM, "--help"},
                     {"LANGUAGE=de", "LANG=C.UTF-8"},
                     "Exit codes:",
                     "Коды выхода:"},
        LanguageCase{"FlashErrorRussian",
                     {QV_FLASH_PROGRAM, "--port", "/dev/quorvalinda-absent", "--identify-only"},
                     kRussian,
                     "ошибка: нет последовательного порта /dev/quorvalinda-absent",
                     "no serial port"},
        LanguageCase{"FlashErrorEnglish",
                     {QV_FLASH_PROGRAM, "--port", "/dev/quorvalinda-absent", "--identify-only"},
                     kC,
                     "error: no serial port /dev/quorvalinda-absent",
                     "ошибка"},
        LanguageCase{"FlashUsageRussian",
                     {QV_FLASH_PROGRAM},
                     kRussian,
                     "Укажите --port ПОРТ",
                     "Give --port"},
        // A device that is no serial line, refused before it is opened (in every build).
        LanguageCase{"FlashNotSerialRussian",
                     {QV_FLASH_PROGRAM, "--port", "/dev/null"},
                     kRussian,
                     "ошибка: /dev/null не последовательный порт",
                     "is not a serial port"},
        // A placeholder build's refusal, as the table of exit codes names it.
        LanguageCase{"FlashPlaceholderRussian",
                     {QV_FLASH_PROGRAM, "--help"},
                     kRussian,
                     "отказ: эта сборка несёт образ-заглушку",
                     "placeholder image"},
        LanguageCase{"DevsimHelpRussian",
                     {QV_DEVSIM_PROGRAM, "--help"},
                     kRussian,
                     "Ошибки (--fault ИМЯ",
                     "Faults (--fault NAME"},
        LanguageCase{"DevsimHelpEnglish",
                     {QV_DEVSIM_PROGRAM, "--help"},
                     kC,
                     "Faults (--fault NAME",
                     "Ошибки"},
        LanguageCase{"DevsimErrorRussian",
                     {QV_DEVSIM_PROGRAM, "--expect", "/nonexistent/quorvalinda-image"},
                     kRussian,
                     "не удаётся прочитать /nonexistent/quorvalinda-image",
                     "cannot read"}),
    [](const testing::TestParamInfo<LanguageCase>& param) {
        return std::string(param.param.name);
    });

// A device identified in Russian: the flasher's own lines are translated, the device's text is
// shown as it came.
TEST(LanguageWithDevice, IdentifiesInRussian) {
    qv::sim::Device device(qv::sim::Options{});
    device.start();
    const Outcome r =
        run({QV_FLASH_PROGRAM, "--port", device.portPath(), "--identify-only"}, kRussian);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Порт " + device.portPath() + " открыт (38462 бит/с, 8N1)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Устройство: KVD5   Текущая версия ПО: 1.1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ничего не записано (--identify-only)"), std::string::npos) << r.out;
}

// Programs read --json: its keys and values, messages and system errors included, are the same
// whatever the locale.
TEST(LanguageWithDevice, JsonIsTheSameInEveryLocale) {
    const std::vector<std::string> argv = {QV_FLASH_PROGRAM, "--port", "/dev/quorvalinda-absent",
                                           "--identify-only", "--json"};
    const Outcome russian = run(argv, kRussian);
    const Outcome english = run(argv, kC);
    EXPECT_EQ(russian.code, 3);
    EXPECT_EQ(russian.out, english.out);
    EXPECT_NE(
        russian.out.find("\"message\":\"no serial port /dev/quorvalinda-absent (No such file"),
        std::string::npos)
        << russian.out;
}

}  // namespace
