/*
 * Passes the user's choice of port on, sends the command once opening gave something other than 0,
 * and judges each reply piece on its own. A piece ends either in fail() or in the device text
 * followed by DeviceFound. No method checks that an earlier step took place, so the caller keeps
 * the order. Outputs run inside the call that fires them, and words_ holds the last piece's words
 * until the next one arrives.
 */
#include <vector>

#include "core/mask.h"
#include "core/text1251.h"
#include "identify/identify.h"

namespace qv {

TClassMultiElementEx_2199E40::TClassMultiElementEx_2199E40()
    : deviceTemplate_(deviceTemplate()), notFoundText_(notFoundText()) {}

std::string TClassMultiElementEx_2199E40::deviceTemplate() {
    return utf8ToCp1251(kDeviceTemplate);
}

std::string TClassMultiElementEx_2199E40::notFoundText() {
    return utf8ToCp1251(kNotFoundText);
}

void TClassMultiElementEx_2199E40::fire(const Output& output, const DataValue& value) const {
    if (output) output(value);
}

void TClassMultiElementEx_2199E40::fail(const DataValue& noDeviceValue) {
    fire(out.NoDevice, noDeviceValue);
    fire(out.ShowText, DataValue(notFoundText_));
}

void TClassMultiElementEx_2199E40::PortOpened(const DataValue& openResult) {
    if (openResult == DataValue(0)) {
        fail(DataValue());
        return;
    }
    fire(out.SendCommand, DataValue(kCommand));
}

void TClassMultiElementEx_2199E40::PortChosen(const DataValue& choice) {
    fire(out.OpenPort, choice);
}

void TClassMultiElementEx_2199E40::ReplyPiece(const DataValue& piece) {
    for (auto& word : words_)
        word.clear();
    std::string_view rest;
    // A value that is neither string nor integer becomes empty text, has no space and so fails
    // below with an empty string.
    std::string text = (piece.isString() || piece.isInt()) ? piece.text() : std::string();
    if (text.find(' ') == std::string::npos) {
        fail(DataValue(text));
        return;
    }
    rest = text;
    // "A B C D" gives "A", "B" and "C", and the rest is dropped. Two spaces in a row give an empty
    // word, and words past the end of the text stay empty.
    for (auto& word : words_) {
        const auto space = rest.find(' ');
        word = std::string(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    if (!maskMatches(words_[0], kIdentificationWord)) {
        fail(DataValue(words_[0]));
        return;
    }
    fire(out.ShowText, DataValue(formatDeviceText(deviceTemplate_, words_[1], words_[2])));
    // The counter runs 0..1 and wraps; in practice it steps once, from 0 to 1.
    const std::int32_t next = identified_.load() + 1;
    // Stored before DeviceFound fires, so that its handler already reads the new count.
    identified_.store(next > 1 ? 0 : next);
    fire(out.DeviceFound, DataValue(words_[0]));
}

// Sets each "%%" aside first, then makes one pass per word, and turns the set-aside signs back
// into "%" last. So "%%1" comes out as "%1" and not as the first word.
std::string formatDeviceText(std::string_view templ, std::string_view word1,
                             std::string_view word2) {
    // Characters as ints so that a "%%" set aside (kPercent) can never be mistaken for text.
    constexpr int kPercent = -1;
    std::vector<int> text;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == '%' && i + 1 < templ.size() && templ[i + 1] == '%') {
            text.push_back(kPercent);
            ++i;
        } else {
            text.push_back(static_cast<unsigned char>(templ[i]));
        }
    }
    const auto isDigit = [](int c) { return c >= '0' && c <= '9'; };
    const std::string_view words[2] = {word1, word2};
    for (int n = 1; n <= 2; ++n) {
        const std::string_view word = words[n - 1];
        for (std::size_t i = 0; i + 1 < text.size();) {
            const bool marker = text[i] == '%' && text[i + 1] == '0' + n &&
                                !(i + 2 < text.size() && isDigit(text[i + 2]));
            if (!marker) {
                ++i;
                continue;
            }
            std::vector<int> inserted;
            for (const char c : word)
                inserted.push_back(static_cast<unsigned char>(c));
            text.erase(text.begin() + static_cast<std::ptrdiff_t>(i),
                       text.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(i), inserted.begin(),
                        inserted.end());
            // Without this skip, a first word that itself contains "%1" would be found and
            // replaced again without end.
            i += inserted.size();
        }
    }
    std::string result;
    result.reserve(text.size());
    for (const int c : text)
        result.push_back(c == kPercent ? '%' : static_cast<char>(c));
    return result;
}

}  // namespace qv
