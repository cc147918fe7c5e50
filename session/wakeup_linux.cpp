// Waiting on Linux: an eventfd per wake-up and per interruption, a signalfd for SIGINT, SIGTERM
// and SIGQUIT (or SIGHUP), all waited on together with poll().
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "core/unique_fd.h"
#include "session/wakeup.h"

namespace qv {
namespace {

UniqueFd makeEventFd() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

void signalEventFd(int fd) {
    const std::uint64_t one = 1;
    // Only fails when the counter is saturated, which still leaves it readable.
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

void drainEventFd(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(fd, &count, sizeof count);
}

// Whether the program was started with the signal ignored (a background job of a shell without
// job control ignores SIGINT and SIGQUIT, nohup ignores SIGHUP). Blocking it would not keep it
// ignored: a blocked signal is held for the signalfd whatever its disposition.
bool inheritedIgnored(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

// SIGINT, SIGTERM and SIGQUIT (or SIGHUP), taken as a readable descriptor instead of a handler;
// those the program was started with ignored stay ignored and are not watched. The signals are
// blocked before any thread starts, so every thread made afterwards inherits the mask and none is
// interrupted.
struct Interruption::Impl {
    UniqueFd raised;   // eventfd: raise()
    UniqueFd signals;  // signalfd, or none
    sigset_t set{};
    sigset_t previous{};
    bool blocked = false;
    std::string failure;
};

Interruption::Interruption(Source source) : impl_(std::make_unique<Impl>()) {
    impl_->raised = makeEventFd();
    if (source == Source::RaiseOnly) return;
    Impl& s = *impl_;
    sigemptyset(&s.set);
    const auto watch = [&s](int signal) {
        if (!inheritedIgnored(signal)) sigaddset(&s.set, signal);
    };
    if (source == Source::HangUp) {
        watch(SIGHUP);
    } else {
        watch(SIGINT);
        watch(SIGTERM);
        watch(SIGQUIT);
    }
    if (sigisemptyset(&s.set)) return;
    if (const int error = pthread_sigmask(SIG_BLOCK, &s.set, &s.previous); error != 0) {
        s.failure = std::strerror(error);
        return;
    }
    s.blocked = true;
    s.signals.reset(::signalfd(-1, &s.set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!s.signals) s.failure = std::strerror(errno);
}

Interruption::~Interruption() {
    Impl& s = *impl_;
    if (s.signals) {
        // Take the signals that ended the run, so that unblocking them does not kill us.
        signalfd_siginfo info{};
        while (::read(s.signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        s.signals.reset();
    }
    if (s.blocked) pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
}

const std::string& Interruption::failure() const {
    return impl_->failure;
}

void Interruption::raise() {
    signalEventFd(impl_->raised.get());
}

struct Wakeup::Impl {
    UniqueFd fd = makeEventFd();
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) {}

Wakeup::~Wakeup() = default;

void Wakeup::notify() {
    signalEventFd(impl_->fd.get());
}

Wakeup::Result Wakeup::wait(std::optional<Clock::time_point> deadline,
                            const Interruption* interruption) {
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return Result::Deadline;
            timeoutMs =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd fds[3] = {{impl_->fd.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        if (interruption != nullptr) {
            fds[1].fd = interruption->impl().raised.get();
            fds[2].fd = interruption->impl().signals.get();  // -1 is skipped by poll
        }
        const int n = ::poll(fds, 3, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        constexpr short kReady = POLLIN | POLLERR | POLLHUP;
        if ((fds[1].revents & kReady) || (fds[2].revents & kReady)) return Result::Interrupted;
        if (fds[0].revents & POLLIN) {
            drainEventFd(impl_->fd.get());
            return Result::Notified;
        }
    }
}

}  // namespace qv
