// Ports coming and going on Windows: a COM port is there while the system maps its name to a
// device (QueryDosDevice, which opens nothing); its identity is the device it maps to. Devices
// arriving and leaving are reported by the configuration manager (CM_Register_Notification,
// looked up at run time: a system without it, wine among them, is looked at again every
// LineOptions::rescan instead).
#include <windows.h>
// After windows.h. The notification types are declared for Windows 8 and later only; the
// functions themselves are looked up at run time, so the program still starts on Windows 7.
#pragma push_macro("WINVER")
#undef WINVER
#define WINVER 0x0602
#include <cfgmgr32.h>
#pragma pop_macro("WINVER")

#include <string>

#include "cli/batch.h"
#include "i18n/i18n.h"

namespace qv::flash {
namespace {

using RegisterNotification = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK,
                                                PHCMNOTIFICATION);
using UnregisterNotification = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

// Called on a thread of the system's for every device interface that arrives or leaves.
DWORD CALLBACK deviceChanged(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                             PCM_NOTIFY_EVENT_DATA, DWORD) {
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ||
        action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
        static_cast<Wakeup*>(context)->notify();
    return ERROR_SUCCESS;
}

}  // namespace

std::uint64_t portIdentity(const std::string& port) {
    return deviceOf(port);
}

struct PortChanges::Impl {
    std::string failure;
    HMODULE library = nullptr;
    UnregisterNotification unregister = nullptr;
    HCMNOTIFICATION notification = nullptr;
};

PortChanges::PortChanges(Wakeup& wakeup) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    const auto unavailable = [&s] {
        s.failure = i18n::tr("the system's reports of new ports are not available");
    };
    s.library = ::LoadLibraryW(L"cfgmgr32.dll");
    if (s.library == nullptr) {
        unavailable();
        return;
    }
    const auto registerNotification = reinterpret_cast<RegisterNotification>(
        reinterpret_cast<void*>(::GetProcAddress(s.library, "CM_Register_Notification")));
    s.unregister = reinterpret_cast<UnregisterNotification>(
        reinterpret_cast<void*>(::GetProcAddress(s.library, "CM_Unregister_Notification")));
    if (registerNotification == nullptr || s.unregister == nullptr) {
        unavailable();
        return;
    }
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.Flags = CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    if (registerNotification(&filter, &wakeup, deviceChanged, &s.notification) != CR_SUCCESS) {
        s.notification = nullptr;
        unavailable();
    }
}

PortChanges::~PortChanges() {
    Impl& s = *impl_;
    // Returns once no call of deviceChanged runs any more.
    if (s.notification != nullptr) s.unregister(s.notification);
    if (s.library != nullptr) ::FreeLibrary(s.library);
}

const std::string& PortChanges::failure() const {
    return impl_->failure;
}

// A device that leaves is seen when its name maps elsewhere or nowhere (portIdentity); the
// system's reports name interfaces, not COM names, and only wake the looking again.
std::uint64_t PortChanges::departures(const std::string&) {
    return 0;
}

}  // namespace qv::flash
