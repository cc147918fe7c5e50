// How far the hidden crcEdit lags behind the session's CRC text, which changes after every
// image byte. The control is brought up to date at most once a page's worth of texts, or
// before any other change of the window, and only one such refresh waits for the window's
// thread at a time: a slow window thread makes the control lag, never the queue grow. The text
// itself stays with the session, which the units read and write without waiting for the window.
#pragma once

#include <mutex>

namespace qv {

class CrcEditRefresh {
  public:
    // A page: a refresh is asked for once this many texts have been stored unshown.
    static constexpr int kTextsPerRefresh = 256;

    // A text was stored. True when the caller is to post a refresh now (none waits, and a
    // page's worth of texts has gathered since the control last took the value).
    bool stored() {
        std::lock_guard lock(mutex_);
        ++unshown_;
        return claim(kTextsPerRefresh);
    }
    // Before another change of the window: true when the caller is to post a refresh first
    // (a text is unshown and no refresh waits).
    bool beforeOtherChange() {
        std::lock_guard lock(mutex_);
        return claim(1);
    }
    // The refresh runs, on the window's thread, and takes the text as it is now.
    void taking() {
        std::lock_guard lock(mutex_);
        waiting_ = false;
        unshown_ = 0;
    }

  private:
    bool claim(int atLeast) {
        if (waiting_ || unshown_ < atLeast) return false;
        waiting_ = true;
        return true;
    }

    std::mutex mutex_;
    int unshown_ = 0;       // texts stored since the control last took the value
    bool waiting_ = false;  // a refresh has been asked for and has not yet run
};

}  // namespace qv
