// Ports coming and going on Windows: a COM port is there while the system maps its name to a
// device (QueryDosDevice, which opens nothing); its identity is the device it maps to. The
// system's device arrival reports are not followed: --wait finds new ports by looking again
// every LineOptions::rescan.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "i18n/i18n.h"

namespace qv::flash {

std::uint64_t portIdentity(const std::string& port) {
    return deviceOf(port);
}

struct PortChanges::Impl {
    std::string failure;
};

PortChanges::PortChanges(Wakeup&) : impl_(std::make_unique<Impl>()) {
    impl_->failure = i18n::tr("the system's reports of new ports are not followed on Windows");
}

PortChanges::~PortChanges() = default;

const std::string& PortChanges::failure() const {
    return impl_->failure;
}

// Without the system's reports, a device is seen to leave only when its name maps elsewhere or
// nowhere (portIdentity).
std::uint64_t PortChanges::departures(const std::string&) {
    return 0;
}

}  // namespace qv::flash
