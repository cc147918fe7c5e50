// Helpers of the window's tests: a recording view that plays the window's thread, the serial
// options of a system with only the given ports, and a small image.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "far_end.h"
#include "scratch_dir.h"
#include "serial/serial.h"
#include "wait.h"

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
    // Kept in order like any other change, and counted: the view may fold them, the routes
    // may not leave any out.
    void postValue(Control control, std::function<void()> change) override {
        {
            std::lock_guard lock(mutex_);
            ++postedValues_[static_cast<std::size_t>(control)];
        }
        post(std::move(change));
    }
    long postedValues(Control c) const {
        std::lock_guard lock(mutex_);
        return postedValues_[static_cast<std::size_t>(c)];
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
        return waitUntil(
            [&] {
                drain();
                if (done()) return true;
                // Woken by a posted change, or after a short while for conditions outside the
                // view: this wait is the look between two.
                std::unique_lock lock(mutex_);
                waitUntil(
                    posted_, lock, [this] { return !queue_.empty(); }, 5ms);
                return false;
            },
            deadline, std::chrono::milliseconds(0));
    }
    // Waits until `count` changes wait in the queue, without running them.
    bool waitPending(std::size_t count, std::chrono::milliseconds deadline = 30s) {
        std::unique_lock lock(mutex_);
        return test::waitUntil(
            posted_, lock, [&] { return queue_.size() >= count; }, deadline);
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
    std::array<long, kControlCount> postedValues_{};
};

// The serial options of a system whose only ports are `ports` (given as extra ports): its port
// tree is the empty folder.
inline SerialOptions onlyPorts(const ScratchDir& noPorts, std::vector<std::string> ports = {}) {
    SerialOptions serial;
    serial.sysfsRoot = noPorts.name();
    serial.extraPorts = std::move(ports);
    return serial;
}

// A small image with the bytes that a half-raw line would spoil: 00, 0A, 0D, 11, 13, FF.
inline std::vector<std::uint8_t> smallImage(int pages) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(pages) * 256);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i * 37 + i / 256) & 0xFF);
    return image;
}

}  // namespace qv::test
