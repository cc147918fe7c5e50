// Helpers of the window's tests: a recording view that plays the window's thread, a raw
// pseudo-terminal far end, and small scoped settings.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/view.h"
#include "core/data_value.h"
#include "core/text1251.h"

namespace qv::test {

using namespace std::chrono_literals;

// The view as the routes see it. The thread that makes it plays the window's thread: changes
// posted from other threads wait in a queue until that thread drains it, in posting order.
// Every change records the thread it was applied on.
class FakeView final : public MainView {
  public:
    struct ControlState {
        bool visible = true;
        bool enabled = true;
        std::string text;  // Windows-1251
    };

    FakeView() : windowThread_(std::this_thread::get_id()) {
        for (const Control c : {Control::crcEdit, Control::okButton, Control::successLabel,
                                Control::errorLabel, Control::errorIcon, Control::checkLabel})
            at(c).visible = false;
        at(Control::writeButton).enabled = false;
        at(Control::deviceText).text = utf8ToCp1251("Выберите порт с подключённым устройством.");
        at(Control::crcEdit).text = "FFFF";
    }

    void setVisible(Control c, const DataValue& value) override {
        check();
        at(c).visible = value.truth();
        record(std::string("visible ") + controlName(c) + (value.truth() ? " 1" : " 0"));
    }
    void setEnabled(Control c, const DataValue& value) override {
        check();
        at(c).enabled = value.truth();
        record(std::string("enabled ") + controlName(c) + (value.truth() ? " 1" : " 0"));
    }
    void setText(Control c, const std::string& cp1251) override {
        check();
        at(c).text = cp1251;
        if (c == Control::crcEdit) {
            ++crcTexts;  // one per image byte: counted, not logged
            return;
        }
        record(std::string("text ") + controlName(c));
    }
    void setPosition(std::int32_t position) override {
        check();
        positions.push_back(position);
    }
    void addEntry(const std::string& cp1251) override {
        check();
        entries.push_back(cp1251);
        record("entry " + cp1251);
    }
    void setWindowEnabled(const DataValue& value) override {
        check();
        windowEnabled = value.truth();
        record(value.truth() ? "window 1" : "window 0");
    }
    void closeWindow() override {
        check();
        ++closeRequests;
        record("close");
    }
    void showMessage(const std::string& title, const std::string& text) override {
        check();
        messages.push_back({title, text});
        record("message " + title);
    }
    void post(std::function<void()> change) override {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(change));
        }
        posted_.notify_all();
    }

    // Runs every change posted so far, in order, on the calling (window's) thread.
    void drain() {
        for (;;) {
            std::function<void()> change;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return;
                change = std::move(queue_.front());
                queue_.pop_front();
            }
            change();
        }
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    // Plays the window's event loop until `done` holds or the deadline passes.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = 60s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            drain();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            // Woken by a posted change, or after a short while for conditions outside the view.
            std::unique_lock lock(mutex_);
            posted_.wait_for(lock, 5ms, [this] { return !queue_.empty(); });
        }
    }
    // Waits until `count` changes wait in the queue, without running them.
    bool waitPending(std::size_t count, std::chrono::milliseconds deadline = 30s) {
        std::unique_lock lock(mutex_);
        return posted_.wait_for(lock, deadline, [&] { return queue_.size() >= count; });
    }

    ControlState& at(Control c) { return controls_[static_cast<std::size_t>(c)]; }
    bool visible(Control c) { return at(c).visible; }
    bool enabled(Control c) { return at(c).enabled; }
    std::string text(Control c) { return at(c).text; }

    // What was applied, in order (crcEdit's texts only counted).
    std::vector<std::string> log;
    std::vector<std::int32_t> positions;
    std::vector<std::string> entries;
    bool windowEnabled = true;
    int closeRequests = 0;
    std::vector<std::pair<std::string, std::string>> messages;  // title and text of each box
    long crcTexts = 0;
    int offThreadChanges = 0;  // changes applied on any thread but the window's

  private:
    void check() {
        if (std::this_thread::get_id() != windowThread_) ++offThreadChanges;
    }
    void record(std::string line) { log.push_back(std::move(line)); }

    const std::thread::id windowThread_;
    std::array<ControlState, kControlCount> controls_{};
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
};

// The far end of a pseudo-terminal, driven by the test byte by byte: the tool opens path().
class FarEnd {
  public:
    FarEnd() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0) throw std::runtime_error("posix_openpt failed");
        std::array<char, 128> name{};
        if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name.data(), name.size()) != 0) {
            ::close(master_);
            throw std::runtime_error("cannot prepare the pseudo-terminal");
        }
        path_ = name.data();
    }
    ~FarEnd() { ::close(master_); }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    const std::string& path() const { return path_; }

    // Reads until `count` bytes have come or the deadline passes.
    std::string read(std::size_t count, std::chrono::milliseconds deadline = 30s) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            if (!(p.revents & POLLIN)) {
                std::this_thread::sleep_for(1ms);  // hung up: no tool on the line yet
                continue;
            }
            std::array<char, 4096> buffer{};
            const auto n =
                ::read(master_, buffer.data(), std::min(buffer.size(), count - got.size()));
            if (n > 0) got.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return got;
    }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::write(master_, bytes.data(), bytes.size());
            if (n <= 0) throw std::runtime_error("write to the pseudo-terminal failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // True once nobody holds the tool's side open any more.
    bool hungUp(std::chrono::milliseconds deadline = 10s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        do {
            pollfd p{master_, 0, 0};
            if (::poll(&p, 1, 10) > 0 && (p.revents & POLLHUP)) return true;
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

  private:
    int master_ = -1;
    std::string path_;
};

// Sets QUORVALINDA_EXTRA_PORTS for the life of the object (each test runs in its own process).
class ExtraPorts {
  public:
    explicit ExtraPorts(const std::vector<std::string>& paths) {
        std::string value;
        for (const auto& p : paths)
            value += (value.empty() ? "" : ":") + p;
        ::setenv("QUORVALINDA_EXTRA_PORTS", value.c_str(), 1);
    }
    ~ExtraPorts() { ::unsetenv("QUORVALINDA_EXTRA_PORTS"); }
    ExtraPorts(const ExtraPorts&) = delete;
    ExtraPorts& operator=(const ExtraPorts&) = delete;
};

// An empty folder of its own, removed with the object: a system without serial ports.
class EmptyDir {
  public:
    EmptyDir() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "qv-app-test-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~EmptyDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    EmptyDir(const EmptyDir&) = delete;
    EmptyDir& operator=(const EmptyDir&) = delete;
    std::string path() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// A small image with the bytes that a half-raw line would spoil: 00, 0A, 0D, 11, 13, FF.
inline std::vector<std::uint8_t> smallImage(int pages) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(pages) * 256);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i * 37 + i / 256) & 0xFF);
    return image;
}

}  // namespace qv::test
