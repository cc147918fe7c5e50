// The console on Linux: the terminal's size, and writes that a closed or stalled output never
// turns into a signal.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "cli/console.h"

namespace qv::flash {
namespace {

winsize terminalSize() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return {};
    return size;
}

}  // namespace

struct Console::Impl {
    std::atomic<bool> closed[2] = {false, false};
    struct sigaction pipe {};
};

Console::Console() : impl_(std::make_unique<Impl>()) {
    // A reader that goes away (| head -1) must not end the uploads in progress: the write fails
    // with EPIPE instead, and what is left to write is dropped.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &impl_->pipe);
}

Console::~Console() {
    putBack();
}

void Console::putBack() {
    ::sigaction(SIGPIPE, &impl_->pipe, nullptr);
}

bool Console::terminal() const {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool Console::escapes() const {
    return terminal();
}

int Console::columns() const {
    const winsize size = terminalSize();
    return size.ws_col > 0 ? size.ws_col : 80;
}

int Console::rows() const {
    const winsize size = terminalSize();
    return size.ws_row > 0 ? size.ws_row : 24;
}

void Console::write(Stream stream, std::string_view utf8) {
    const int index = stream == Stream::Out ? 0 : 1;
    if (impl_->closed[index].load()) return;
    const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    while (!utf8.empty()) {
        const ssize_t n = ::write(fd, utf8.data(), utf8.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // EPIPE (the reader has gone), EIO (the terminal hung up), or anything else: the
            // stream takes nothing more.
            impl_->closed[index].store(true);
            return;
        }
        utf8.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool Console::ownWindow() const {
    return false;
}

void Console::waitForKey() {}

}  // namespace qv::flash
