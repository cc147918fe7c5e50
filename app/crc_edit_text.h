// crcEdit's text as the routes keep it: the value that the upload sequencer writes and reads
// (on the window's, the reader's and the timer's thread, never waiting for the window), and how
// far the hidden control lags behind it. The control is brought up to date at most once a
// page's worth of texts, or before any other change of the window, and only one such refresh
// waits for the window's thread at a time: a slow window thread makes the control lag, never
// the queue grow.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

class CrcEditText {
  public:
    // A page: a refresh is asked for once this many texts have been stored unshown.
    static constexpr int kTextsPerRefresh = 256;

    explicit CrcEditText(std::string_view initial) : text_(initial) {}

    // The value, as the units read it.
    std::string get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Stores a text. True when the caller is to refresh the control now (no refresh waits, and
    // a page's worth of texts has gathered since the control last took the value).
    bool store(std::string_view text) {
        std::lock_guard lock(mutex_);
        text_.assign(text);  // the storage is kept: no allocation for a four-digit text
        ++unshown_;
        return claimRefresh(kTextsPerRefresh);
    }
    // Before another change of the window: true when the caller is to refresh the control first
    // (a text is unshown and no refresh waits).
    bool refreshBeforeOtherChange() {
        std::lock_guard lock(mutex_);
        return claimRefresh(1);
    }
    // The refresh itself, on the window's thread: the text the control is to show now.
    std::string takeForControl() {
        std::lock_guard lock(mutex_);
        refreshWaiting_ = false;
        unshown_ = 0;
        return text_;
    }

  private:
    bool claimRefresh(int atLeast) {
        if (refreshWaiting_ || unshown_ < atLeast) return false;
        refreshWaiting_ = true;
        return true;
    }

    mutable std::mutex mutex_;
    std::string text_;
    int unshown_ = 0;              // texts stored since the control last took the value
    bool refreshWaiting_ = false;  // a refresh has been asked for and has not yet run
};

}  // namespace qv
