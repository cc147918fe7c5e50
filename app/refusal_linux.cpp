// The placeholder build's refusal in the window on Linux: what it writes to (the simulated
// device) and how to build with a device's image.
#include "app/routes.h"
#include "resources/resources.h"

namespace qv {

std::string placeholderRefusalText() {
    return std::string(kPlaceholderRefusal) + "\n\n" + std::string(kPlaceholderHint);
}

}  // namespace qv
