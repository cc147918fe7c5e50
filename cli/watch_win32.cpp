// Ports coming and going on Windows: a COM port is there while the system maps its name to a
// device (QueryDosDevice, which opens nothing); its identity is the device it maps to. The
// system's device arrival reports are not followed: --wait finds new ports by looking again
// every LineOptions::rescan.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "i18n/i18n.h"

namespace qv::flash {

std::uint64_t portIdentity(const std::string& port) {
    if (port.empty() || port.size() > 16) return 0;
    const std::wstring wide(port.begin(), port.end());  // COM names are ASCII
    std::vector<wchar_t> target(1024);
    const DWORD length =
        ::QueryDosDeviceW(wide.c_str(), target.data(), static_cast<DWORD>(target.size()));
    if (length == 0) return 0;
    const std::uint64_t identity =
        std::hash<std::wstring>{}(std::wstring(target.data(), wcsnlen(target.data(), length)));
    return identity == 0 ? 1 : identity;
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

}  // namespace qv::flash
