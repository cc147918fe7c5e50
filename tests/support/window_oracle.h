// The main window's thirteen controls as the user must find them when the window starts, written
// down once for the tests of both views (each test reads its own toolkit's controls against it).
#pragma once

#include <array>

#include "app/view.h"

namespace qv::test {

enum class Sizing {
    fixed,      // exactly the place given
    toText,     // a one-line label: only the top-left corner binds, the size is its text's
    dockedTop,  // full client width at the top while shown; the height follows the text
};

struct ExpectedControl {
    Control control;
    int left, top, width, height;
    Sizing sizing;
    const char* text;  // UTF-8, lines separated by CR LF; "" for none
    int pointSize;     // 0: the control has no font of its own
    bool bold;
    bool centred;
    bool visible;
    bool enabled;
};

inline constexpr int kClientWidth = 497;
inline constexpr int kClientHeight = 136;

// clang-format off
inline constexpr std::array<ExpectedControl, kControlCount> kExpectedControls{{
    // control                 left top  width height sizing              text
    //     points bold   centred visible enabled
    {Control::writeButton,      5,  50,  85,  30, Sizing::fixed,     "Записать",
         8,  false, false, true,  false},
    {Control::deviceText,       110, 10, 320, 25, Sizing::fixed,     "Выберите порт с подключённым устройством.",
         8,  false, false, true,  true},
    {Control::portList,         10, 10,  85,  24, Sizing::fixed,     "",
         8,  false, false, true,  true},
    {Control::progressBar,      5,  90,  485, 30, Sizing::fixed,     "",
         0,  false, false, true,  true},
    {Control::versionLabel,     110, 55, 272, 20, Sizing::toText,    "Версия ПО для обновления:1.1 (для KVD5)",
         8,  false, false, true,  true},
    {Control::crcEdit,          45, 145, 85,  25, Sizing::fixed,     "FFFF",
         8,  false, false, false, true},
    {Control::crcReceivedLabel, 140, 150, 101, 20, Sizing::toText,   "CRC принятый:",
         8,  false, false, true,  true},
    {Control::crcLabel,         10, 150, 35,  20, Sizing::toText,    "CRC:",
         8,  false, false, true,  true},
    {Control::okButton,         190, 60, 115, 30, Sizing::fixed,     "OK",
         8,  false, false, false, true},
    {Control::successLabel,     5,  0,   492, 54, Sizing::fixed,     "     ПО успешно обновлено!\r\nСбросте настройки по умолчанию!",
         10, true,  true,  false, true},
    {Control::errorLabel,       0,  0,   kClientWidth, 24, Sizing::dockedTop, "Ошибка при передаче данных!",
         10, false, true,  false, true},
    {Control::errorIcon,        80, 3,   15,  14, Sizing::fixed,     "",
         0,  false, false, false, true},
    {Control::checkLabel,       0,  0,   kClientWidth, 24, Sizing::dockedTop, "Проверьте все соединения и попробуйте ещё раз.",
         10, false, true,  false, true},
}};
// clang-format on

}  // namespace qv::test
