// Ports coming and going on Linux: udev's reports of "tty" devices (USB serial adapters being
// plugged in and out), followed on a thread of its own, and a port node's device number.
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cli/batch.h"

#include "i18n/i18n.h"

namespace qv::flash {

std::uint64_t portIdentity(const std::string& port) {
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    // The device number and the node: a node made again under the same name for another
    // device is another device.
    std::uint64_t identity = static_cast<std::uint64_t>(st.st_rdev);
    identity = identity * 1000003u ^ static_cast<std::uint64_t>(st.st_ino);
    return identity == 0 ? 1 : identity;
}

struct PortChanges::Impl {
    Wakeup& wakeup;
    std::string failure;
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    int stop = -1;  // eventfd: ends the thread
    std::thread thread;

    explicit Impl(Wakeup& w) : wakeup(w) {}

    void follow() {
        pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            if (fds[0].revents & POLLIN) {
                // Take every report waiting; which one it was does not matter: the ports are
                // looked at again as a whole.
                while (udev_device* device = udev_monitor_receive_device(monitor))
                    udev_device_unref(device);
                wakeup.notify();
            }
        }
    }
};

PortChanges::PortChanges(Wakeup& wakeup) : impl_(std::make_unique<Impl>(wakeup)) {
    Impl& s = *impl_;
    s.context = udev_new();
    if (s.context == nullptr) {
        s.failure = i18n::tr("udev is not available");
        return;
    }
    s.monitor = udev_monitor_new_from_netlink(s.context, "udev");
    if (s.monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(s.monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(s.monitor) < 0) {
        s.failure = i18n::tr("udev's reports cannot be received");
        return;
    }
    s.stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.stop < 0) {
        s.failure = std::strerror(errno);
        return;
    }
    try {
        s.thread = std::thread([&s] { s.follow(); });
    } catch (const std::system_error& e) {
        s.failure = e.what();
    }
}

PortChanges::~PortChanges() {
    Impl& s = *impl_;
    if (s.thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(s.stop, &one, sizeof one);
        s.thread.join();
    }
    if (s.stop >= 0) ::close(s.stop);
    if (s.monitor != nullptr) udev_monitor_unref(s.monitor);
    if (s.context != nullptr) udev_unref(s.context);
}

const std::string& PortChanges::failure() const {
    return impl_->failure;
}

}  // namespace qv::flash
