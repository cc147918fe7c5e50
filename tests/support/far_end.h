// The device's end of a pseudo-terminal, played by the test: the tool under test opens path(),
// the test reads and writes the master side, raw and non-blocking.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "wait.h"

namespace qv::test {

class FarEnd {
  public:
    // holdLine: keep a descriptor of the tool's side open as well, so that the line outlives
    // the tool's closes and its settings can be read from the far side (slave()).
    enum class Hold { Nothing, Line };

    explicit FarEnd(Hold hold = Hold::Nothing) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0) throw std::runtime_error("posix_openpt failed");
        std::array<char, 256> name{};
        if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name.data(), name.size()) != 0) {
            ::close(master_);
            throw std::runtime_error("cannot prepare the pseudo-terminal");
        }
        path_ = name.data();
        termios raw{};
        ::tcgetattr(master_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(master_, TCSANOW, &raw);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        if (hold == Hold::Line) {
            slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (slave_ < 0) {
                ::close(master_);
                throw std::runtime_error("cannot open the tool's side");
            }
        }
    }
    ~FarEnd() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    const std::string& path() const { return path_; }
    // The held descriptor of the tool's side (Hold::Line), or -1.
    int slave() const { return slave_; }

    // The device's end goes away, as when an adapter is unplugged.
    void hangUp() {
        ::close(master_);
        master_ = -1;
    }

    // Writes every byte; throws when the line refuses them or stays full for `limit`.
    void write(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!bytes.empty()) {
            const ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                throw std::runtime_error("write to the pseudo-terminal failed");
            if (std::chrono::steady_clock::now() >= until)
                throw std::runtime_error("the pseudo-terminal stayed full");
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }

    // Reads until `count` bytes have come (never more) or `limit` has passed.
    std::string read(std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + limit;
        // Woken by the bytes; only while no tool holds the line (the master reads as hung up,
        // and nothing tells when a tool opens it) is this a look again.
        waitUntil(
            [&] {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                pollfd p{master_, POLLIN, 0};
                if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count()) + 1) > 0 &&
                    (p.revents & POLLIN)) {
                    std::array<char, 4096> buffer{};
                    const ssize_t n =
                        ::read(master_, buffer.data(), std::min(buffer.size(), count - got.size()));
                    if (n > 0) got.append(buffer.data(), static_cast<std::size_t>(n));
                }
                return got.size() >= count;
            },
            limit);
        return got;
    }

    // Whatever arrives within `limit` (for checking that nothing does).
    std::string readAnything(std::chrono::milliseconds limit = std::chrono::milliseconds(100)) {
        return read(SIZE_MAX, limit);
    }

    // True once nobody holds the tool's side open any more.
    bool hungUp(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            pollfd p{master_, 0, 0};
            if (::poll(&p, 1, 10) > 0 && (p.revents & POLLHUP)) return true;
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace qv::test
