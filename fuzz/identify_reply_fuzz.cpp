// Fuzzes the identification unit's reply handling: the whole input is one received piece.
// Every piece must give exactly one outcome, in the unit's order: either the not-found path
// (NoDevice, then the not-found text) or the found path (the device text, the flag stepped,
// then DeviceFound with word 0 as received), found exactly when word 0 is the identification
// word ignoring letter case. The device text is checked against a plain reference of the
// template filling, and it must survive the conversion to UTF-8 that the window shows.
// A fixed reply is judged after the fuzzed one, so no word of the fuzzed piece may linger.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_value.h"
#include "core/text1251.h"
#include "fuzz/fuzz_check.h"
#include "identify/identify.h"

namespace {

using qv::DataValue;

enum class Point { SendCommand, ShowText, OpenPort, NoDevice, DeviceFound };

struct Firing {
    Point point;
    DataValue value;
};

struct Recorder {
    qv::IdentificationUnit unit;
    std::vector<Firing> fired;

    Recorder() {
        unit.out.SendCommand = record(Point::SendCommand);
        unit.out.ShowText = record(Point::ShowText);
        unit.out.OpenPort = record(Point::OpenPort);
        unit.out.NoDevice = record(Point::NoDevice);
        unit.out.DeviceFound = record(Point::DeviceFound);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    qv::IdentificationUnit::Output record(Point point) {
        return [this, point](const DataValue& value) { fired.push_back({point, value}); };
    }
};

// Cuts the next word off the front of rest: everything before the first space; the rest
// starts after that space, or is empty when there is none.
std::string_view cutWord(std::string_view& rest) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return word;
}

bool isIdentificationWord(std::string_view word) {
    constexpr std::string_view kWord = "quorvalinda";
    if (word.size() != kWord.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kWord[i]) return false;
    }
    return true;
}

// Replaces every "%n" not followed by a decimal digit with word, copying the text once from
// the front, so an inserted word is never searched for its own marker.
std::string fillMarker(std::string_view text, char n, std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const bool marker = text[i] == '%' && i + 1 < text.size() && text[i + 1] == n &&
                            !(i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9');
        if (marker) {
            out += word;
            i += 2;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

// A well-formed UTF-8 text: shortest forms only, no surrogates, nothing beyond U+10FFFF.
bool isWellFormedUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1Fu;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0Fu;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07u;
            least = 0x10000;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The text the window shows must be valid UTF-8 and convert back to the same bytes (the one
// unassigned byte 0x98 comes back as '?').
void checkShownText(const std::string& text) {
    const std::string utf8 = qv::cp1251ToUtf8(text);
    QV_FUZZ_CHECK(isWellFormedUtf8(utf8));
    std::string expected = text;
    for (char& c : expected) {
        if (static_cast<unsigned char>(c) == 0x98) c = '?';
    }
    QV_FUZZ_CHECK(qv::utf8ToCp1251(utf8) == expected);
}

struct Texts {
    std::string deviceTemplate = qv::utf8ToCp1251("Устройство: %1   Текущая версия ПО: %2");
    std::string notFound = qv::utf8ToCp1251("На этом порту устройств не найдено.");
};

// Converted once: the conversion is slow under the fuzzer's instrumentation.
const Texts& texts() {
    static const Texts kTexts;
    return kTexts;
}

// Judges one piece on the unit and checks the whole reaction against the reference.
void judge(Recorder& r, const std::string& piece, bool checkShown) {
    const std::string& templ = texts().deviceTemplate;
    const std::string& notFound = texts().notFound;
    r.fired.clear();
    const std::int32_t before = r.unit.Identified();
    r.unit.ReplyPiece(DataValue(piece));

    std::string_view rest = piece;
    const bool hasSpace = piece.find(' ') != std::string::npos;
    const std::string_view word0 = cutWord(rest);
    const std::string_view word1 = cutWord(rest);
    const std::string_view word2 = cutWord(rest);
    const bool found = hasSpace && isIdentificationWord(word0);

    // Exactly two firings: one ShowText, and one of NoDevice or DeviceFound, never both.
    QV_FUZZ_CHECK(r.fired.size() == 2);
    std::size_t shows = 0;
    for (const Firing& f : r.fired) {
        QV_FUZZ_CHECK(f.point == Point::ShowText || f.point == Point::NoDevice ||
                      f.point == Point::DeviceFound);
        QV_FUZZ_CHECK(f.value.isString());
        if (f.point == Point::ShowText) {
            ++shows;
            if (checkShown && found) checkShownText(f.value.text());
        }
    }
    QV_FUZZ_CHECK(shows == 1);

    if (found) {
        QV_FUZZ_CHECK(r.fired[0].point == Point::ShowText);
        QV_FUZZ_CHECK(r.fired[0].value.text() ==
                      fillMarker(fillMarker(templ, '1', word1), '2', word2));
        QV_FUZZ_CHECK(r.fired[1].point == Point::DeviceFound);
        QV_FUZZ_CHECK(r.fired[1].value.text() == word0);
        QV_FUZZ_CHECK(r.unit.Identified() == (before == 0 ? 1 : 0));
    } else {
        QV_FUZZ_CHECK(r.fired[0].point == Point::NoDevice);
        // Without a space the whole piece, otherwise word 0.
        QV_FUZZ_CHECK(r.fired[0].value.text() == (hasSpace ? std::string(word0) : piece));
        QV_FUZZ_CHECK(r.fired[1].point == Point::ShowText);
        QV_FUZZ_CHECK(r.fired[1].value.text() == notFound);
        QV_FUZZ_CHECK(r.unit.Identified() == before);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Recorder r;
    QV_FUZZ_CHECK(r.unit.deviceTemplate() == texts().deviceTemplate);
    QV_FUZZ_CHECK(r.unit.notFoundText() == texts().notFound);
    QV_FUZZ_CHECK(r.unit.Identified() == 0);

    judge(r, std::string(reinterpret_cast<const char*>(data), size), true);
    // A reply with one word after the identification word: an empty version, whatever the
    // fuzzed piece held.
    judge(r, "quorvalinda X", false);
    return 0;
}
