// The placeholder build's refusal in the window on Windows, in the window's language: a Windows
// user neither builds the program nor has a simulated device, so it says only that this build
// writes to no device and which build does.
#include "app/routes.h"
#include "core/text1251.h"

namespace qv {

std::string placeholderRefusalText() {
    return utf8ToCp1251(
        "Эта сборка программы несёт образ-заглушку вместо прошивки устройства и не записывает "
        "его ни в одно устройство.\n\n"
        "Чтобы записать устройство, возьмите сборку программы с его прошивкой (имя её архива не "
        "кончается на -placeholder.zip).");
}

}  // namespace qv
