// What the window's program is asked to do, and what it says of itself: the same on every system.
#include <string_view>

#include "app/program.h"
#include "resources/program_version.h"
#include "resources/resources.h"

namespace qv {

ProgramRequest programRequest(int argc, const char* const* argv) {
    if (argc < 2 || argv[1] == nullptr) return ProgramRequest::Window;
    const std::string_view first(argv[1]);
    if (first == "/ih") return ProgramRequest::Info;
    if (first == "--version") return ProgramRequest::Version;
    return ProgramRequest::Window;
}

std::string versionText() {
    return std::string("quorvalinda-bootloader ") + kProgramVersion + "\n" +
           std::string(embeddedImageDescription()) + "\n";
}

}  // namespace qv
