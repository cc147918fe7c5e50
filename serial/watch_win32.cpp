// Ports coming and going on Windows: a COM port is there while the system maps its name to a
// device (QueryDosDevice, which opens nothing); its identity is the device it maps to. Devices
// arriving and leaving are reported by the configuration manager (CM_Register_Notification,
// looked up at run time: a system without it, wine among them, only has its ports looked at
// again by the watcher's owner). A port's device interface that the configuration manager
// reports removed counts as a departure of that port, so that an adapter plugged out and in
// again under the same COM name, however fast, is a new device.
#include <windows.h>
// After windows.h. The notification types are declared for Windows 8 and later only; the
// functions themselves are looked up at run time, so the program still starts on Windows 7.
#pragma push_macro("WINVER")
#undef WINVER
#define WINVER 0x0602
#include <cfgmgr32.h>
#pragma pop_macro("WINVER")

#include <atomic>
#include <cctype>
#include <cwctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "serial/devices_win32.h"
#include "serial/serial.h"

namespace qv {
namespace {

using RegisterNotification = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK,
                                                PHCMNOTIFICATION);
using UnregisterNotification = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

struct PortChanges::Impl {
    explicit Impl(std::function<void()> c) : notify(std::move(c)) {}

    // Called on a thread of the system's for every device interface that arrives or leaves.
    static DWORD CALLBACK changed(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                  PCM_NOTIFY_EVENT_DATA data, DWORD) {
        auto& self = *static_cast<Impl*>(context);
        if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL && data != nullptr &&
            data->FilterType == CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE)
            self.removed(data->u.DeviceInterface.SymbolicLink);
        if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL) self.arrived.store(true);
        if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ||
            action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
            self.notify();
        return ERROR_SUCCESS;
    }

    void removed(const wchar_t* link) {
        std::wstring path(link);
        for (wchar_t& c : path)
            c = static_cast<wchar_t>(std::towupper(c));
        std::lock_guard lock(mutex);
        // The interface is forgotten once gone (a device with a serial number of its own brings
        // a new one each time): it is looked up again when it comes back.
        if (const auto it = ports.find(path); it != ports.end()) {
            ++departed[it->second];
            ports.erase(it);
        }
    }

    std::function<void()> notify;  // the owner's wake-up
    PortWatchFailure failure;
    HMODULE library = nullptr;
    UnregisterNotification unregister = nullptr;
    HCMNOTIFICATION notification = nullptr;
    std::atomic<bool> arrived{true};  // the ports' interfaces are to be looked up again
    std::mutex mutex;
    std::map<std::wstring, std::string> ports;      // interface path -> COM name in capitals
    std::map<std::string, std::uint64_t> departed;  // COM name in capitals -> removals seen
};

PortChanges::PortChanges(std::function<void()> changed)
    : impl_(std::make_unique<Impl>(std::move(changed))) {
    Impl& s = *impl_;
    const auto unavailable = [&s] { s.failure = {PortWatchFailure::Why::NoSystemReports, {}}; };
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
    if (registerNotification(&filter, &s, Impl::changed, &s.notification) != CR_SUCCESS) {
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

const PortWatchFailure& PortChanges::failure() const {
    return impl_->failure;
}

// A device that leaves is also seen when its name maps elsewhere or nowhere (deviceOf).
// The ports' interfaces are looked up again after an arrival, before the new port's session
// starts, so that a port is known by its interface from then on.
std::uint64_t PortChanges::departures(const std::string& port) {
    Impl& s = *impl_;
    if (s.notification == nullptr) return 0;
    std::vector<serial_detail::PortInterface> interfaces;
    if (s.arrived.exchange(false)) interfaces = serial_detail::comPortInterfaces();
    std::lock_guard lock(s.mutex);
    for (const auto& interface : interfaces)
        s.ports[interface.path] = upper(interface.port);
    const auto it = s.departed.find(upper(port));
    return it == s.departed.end() ? 0 : it->second;
}

}  // namespace qv
