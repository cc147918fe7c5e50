// The main window as data: the frame and its thirteen controls with their kinds, places, texts,
// fonts, colours, initial states and how each sizes itself. Both views build the window from
// this table; each only maps a kind to its toolkit's control.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "app/view.h"
#include "resources/resources.h"

namespace qv {

enum class ControlKind { button, edit, comboBox, progressBar, label, picture };

// A control's own colour: the system colours of those names.
enum class ControlColour { buttonFace, light3d, window };

// The control's border.
enum class ControlEdge { none, sunken, flat };

// How a control takes its size. fixed: the place's size. toText: a one-line label, sized to its
// text from the place's top-left corner. dockedTop: full client width at the top of the client
// area, under the docked labels before it that are shown; its height follows its text.
enum class ControlSizing { fixed, toText, dockedTop };

struct ControlPlace {
    int left, top, width, height;
    constexpr bool operator==(const ControlPlace&) const = default;
};

struct ControlRow {
    Control control;
    ControlKind kind;
    ControlPlace place;  // client-area pixels
    // UTF-8; lines are separated by CR LF. For a picture: the name of its bitmap resource.
    const char* text;
    int pointSize;  // 0: no font of its own
    bool bold;
    bool centred;  // text centred, each line; else left-aligned
    ControlColour colour;
    ControlEdge edge;
    bool visible;
    bool enabled;
    bool readOnly;
    ControlSizing sizing;
};

struct WindowFrame {
    const char* title;
    int left, top;                  // screen pixels
    int clientWidth, clientHeight;  // what a fixed Windows frame of 503 by 162 leaves
    const char* icon;               // the icon group among the program's resources
};

inline constexpr WindowFrame kWindowFrame{"Quorvalinda bootloader", 200, 200, 497, 136, "ASMA"};

inline constexpr int kProgressMaximum = 1015;
// How many entries the opened port list shows before it scrolls.
inline constexpr int kPortListVisibleEntries = 8;

namespace window_table_detail {
// The texts joined into one null-terminated array, at compile time.
template <std::size_t... N>
constexpr auto joined(const char (&... parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> text{};
    std::size_t at = 0;
    const auto append = [&](const char* part, std::size_t size) {
        for (std::size_t i = 0; i + 1 < size; ++i)
            text[at++] = part[i];
    };
    (append(parts, N), ...);
    return text;
}
using K = ControlKind;
using C = ControlColour;
using E = ControlEdge;
using S = ControlSizing;
constexpr bool yes = true, no = false;
constexpr int kWidth = kWindowFrame.clientWidth;
}  // namespace window_table_detail

// The version label: the firmware version and the device model that the image built in is for,
// from the build's settings ("Версия ПО для обновления:1.1 (для KVD5)" by default).
inline constexpr auto kVersionLabelText = window_table_detail::joined(
    "Версия ПО для обновления:", kImageVersion, " (для ", kImageModel, ")");

// In creation order, which is also the stacking order, the tab order and the order of Control.
// clang-format off
inline constexpr std::array<ControlRow, kControlCount> kControlTable = [] {
    using namespace window_table_detail;
    return std::array<ControlRow, kControlCount>{{
    //  control                    kind            place                  text
    //      points bold centred colour        edge       visible enabled readOnly sizing
        {Control::writeButton,      K::button,      {5, 50, 85, 30},       "Записать",
            8,  no,  no,  C::buttonFace, E::none,   yes, no,  no,  S::fixed},
        {Control::deviceText,       K::edit,        {110, 10, 320, 25},    "Выберите порт с подключённым устройством.",
            8,  no,  no,  C::light3d,    E::sunken, yes, yes, yes, S::fixed},
        {Control::portList,         K::comboBox,    {10, 10, 85, 24},      "",
            8,  no,  no,  C::window,     E::flat,   yes, yes, no,  S::fixed},
        {Control::progressBar,      K::progressBar, {5, 90, 485, 30},      "",
            0,  no,  no,  C::buttonFace, E::sunken, yes, yes, no,  S::fixed},
        {Control::versionLabel,     K::label,       {110, 55, 272, 20},    kVersionLabelText.data(),
            8,  no,  no,  C::buttonFace, E::none,   yes, yes, no,  S::toText},
        {Control::crcEdit,          K::edit,        {45, 145, 85, 25},     "FFFF",
            8,  no,  no,  C::window,     E::sunken, no,  yes, no,  S::fixed},
        {Control::crcReceivedLabel, K::label,       {140, 150, 101, 20},   "CRC принятый:",
            8,  no,  no,  C::buttonFace, E::none,   yes, yes, no,  S::toText},
        {Control::crcLabel,         K::label,       {10, 150, 35, 20},     "CRC:",
            8,  no,  no,  C::buttonFace, E::none,   yes, yes, no,  S::toText},
        {Control::okButton,         K::button,      {190, 60, 115, 30},    "OK",
            8,  no,  no,  C::buttonFace, E::none,   no,  yes, no,  S::fixed},
        {Control::successLabel,     K::label,       {5, 0, 492, 54},       "     ПО успешно обновлено!\r\nСбросте настройки по умолчанию!",
            10, yes, yes, C::buttonFace, E::none,   no,  yes, no,  S::fixed},
        {Control::errorLabel,       K::label,       {0, 0, kWidth, 24},    "Ошибка при передаче данных!",
            10, no,  yes, C::buttonFace, E::none,   no,  yes, no,  S::dockedTop},
        {Control::errorIcon,        K::picture,     {80, 3, 15, 14},       "BITMAP0",
            0,  no,  no,  C::buttonFace, E::none,   no,  yes, no,  S::fixed},
        {Control::checkLabel,       K::label,       {0, 0, kWidth, 24},    "Проверьте все соединения и попробуйте ещё раз.",
            10, no,  yes, C::buttonFace, E::none,   no,  yes, no,  S::dockedTop},
    }};
}();
// clang-format on

constexpr const ControlRow& rowOf(Control control) {
    return kControlTable[static_cast<std::size_t>(control)];
}

// Lays out the docked labels, in table order: each one shown takes the full client width at the
// top, under those before it, with the height that `heightFor` gives for that width.
void dockLabels(const std::function<bool(Control)>& shown,
                const std::function<int(Control, int width)>& heightFor,
                const std::function<void(Control, const ControlPlace&)>& place);

}  // namespace qv
