// Ports coming and going on Linux, followed on a thread of its own: udev's reports of "tty"
// devices (USB serial adapters being plugged in and out) and inotify on the folders that the
// followed ports' nodes and names live in (/dev/pts for pseudo-terminals, a folder of links).
// Both see a device leave even when another comes back under the same name at once, which no
// looking again can tell from a device that stayed.
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "serial/serial.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Where a name's node lives, spelled as the folder's real path and the name in it, so that
// every spelling of one node gives one key; empty when the folder is not there.
std::string nodeKey(const fs::path& name) {
    std::error_code error;
    const fs::path folder = fs::canonical(name.parent_path(), error);
    if (error || !name.has_filename()) return {};
    return (folder / name.filename()).string();
}

}  // namespace

struct PortChanges::Impl {
    std::function<void()> changed;
    PortWatchFailure failure;
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    UniqueFd inotify;
    UniqueFd stop;  // eventfd: ends the thread

    std::mutex mutex;                    // guards what follows
    std::map<int, std::string> folders;  // an inotify watch and the folder it watches
    // A followed node's key and how often it went. Only followed nodes are counted: the
    // folders watched (/dev/pts) see every other program's terminals come and go.
    std::map<std::string, std::uint64_t> removed;
    std::map<std::string, std::vector<std::string>> keys;  // a followed port's node keys

    std::thread thread;  // last: it starts once the rest exists

    explicit Impl(std::function<void()> c) : changed(std::move(c)) {}

    void count(const std::string& key) {
        const auto found = removed.find(key);
        if (found != removed.end()) ++found->second;
    }

    // Counts every report waiting; under the mutex. True when there was one.
    bool drain() {
        bool any = false;
        if (monitor != nullptr) {
            while (udev_device* device = udev_monitor_receive_device(monitor)) {
                any = true;
                const char* action = udev_device_get_action(device);
                if (action != nullptr && std::strcmp(action, "remove") == 0) {
                    if (const char* node = udev_device_get_devnode(device)) count(node);
                    for (auto* link = udev_device_get_devlinks_list_entry(device); link != nullptr;
                         link = udev_list_entry_get_next(link))
                        count(udev_list_entry_get_name(link));
                }
                udev_device_unref(device);
            }
        }
        if (inotify) {
            alignas(inotify_event) std::array<char, 4096> buffer{};
            for (ssize_t n; (n = ::read(inotify.get(), buffer.data(), buffer.size())) > 0;) {
                any = true;
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) == 0 || event->len == 0)
                        continue;
                    const auto folder = folders.find(event->wd);
                    if (folder != folders.end())
                        count((fs::path(folder->second) / event->name).string());
                }
            }
        }
        return any;
    }

    void watchFolderOf(const std::string& key) {
        if (!inotify || key.empty()) return;
        const std::string folder = fs::path(key).parent_path().string();
        const int watch = ::inotify_add_watch(inotify.get(), folder.c_str(),
                                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
        if (watch >= 0) folders.emplace(watch, folder);
    }

    // Under the mutex: the keys of the port's name and of the node it leads to now, watched
    // from their first call on (a name that leads nowhere yet gains its node's key later).
    const std::vector<std::string>& follow(const std::string& port) {
        std::vector<std::string>& found = keys[port];
        std::error_code error;
        const fs::path real = fs::canonical(port, error);
        for (const std::string& key : {nodeKey(port), error ? std::string() : real.string()}) {
            if (key.empty() || std::find(found.begin(), found.end(), key) != found.end()) continue;
            found.push_back(key);
            removed.emplace(key, 0);
            watchFolderOf(key);
        }
        return found;
    }

    void run() {
        std::vector<pollfd> fds = {{stop.get(), POLLIN, 0}};
        if (monitor != nullptr) fds.push_back({udev_monitor_get_fd(monitor), POLLIN, 0});
        if (inotify) fds.push_back({inotify.get(), POLLIN, 0});
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            bool any = false;
            {
                std::lock_guard lock(mutex);
                any = drain();
            }
            // Which report it was does not matter here: the ports are looked at again as a
            // whole, and departures tells what left.
            if (any) changed();
        }
    }
};

PortChanges::PortChanges(std::function<void()> changed)
    : impl_(std::make_unique<Impl>(std::move(changed))) {
    Impl& s = *impl_;
    using Why = PortWatchFailure::Why;
    const auto systemFailure = [&s](int error) {
        if (s.failure.why == Why::None) s.failure = {Why::System, systemErrorText(error)};
    };
    s.context = udev_new();
    if (s.context == nullptr) {
        s.failure = {Why::NoUdev, {}};
    } else {
        s.monitor = udev_monitor_new_from_netlink(s.context, "udev");
        if (s.monitor == nullptr ||
            udev_monitor_filter_add_match_subsystem_devtype(s.monitor, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(s.monitor) < 0) {
            s.failure = {Why::NoUdevReports, {}};
            if (s.monitor != nullptr) udev_monitor_unref(s.monitor);
            s.monitor = nullptr;
        }
    }
    s.inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!s.inotify) systemFailure(errno);
    s.stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.stop) {
        systemFailure(errno);
        return;
    }
    if (s.monitor == nullptr && !s.inotify) return;
    try {
        s.thread = std::thread([&s] { s.run(); });
    } catch (const std::system_error& e) {
        s.failure = {Why::System, e.what()};
    }
}

PortChanges::~PortChanges() {
    Impl& s = *impl_;
    if (s.thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(s.stop.get(), &one, sizeof one);
        s.thread.join();
    }
    s.stop.reset();
    s.inotify.reset();
    if (s.monitor != nullptr) udev_monitor_unref(s.monitor);
    if (s.context != nullptr) udev_unref(s.context);
}

const PortWatchFailure& PortChanges::failure() const {
    return impl_->failure;
}

std::uint64_t PortChanges::departures(const std::string& port) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    // Reports already queued count first: a node removed before this call is never taken for
    // one removed after it.
    s.drain();
    std::uint64_t count = 0;
    for (const std::string& key : s.follow(port)) {
        const auto found = s.removed.find(key);
        if (found != s.removed.end()) count += found->second;
    }
    return count;
}

}  // namespace qv
