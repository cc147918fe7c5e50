// How the session hears a reply of unknown length, and when the line is fit for the upload,
// as plain rules over the arrivals and the time; the session feeds them what the port delivers
// and the moments it delivers it, and a test feeds them moments of its own.
//
// A USB adapter hands what the device sends to the host at each tick of its latency timer, so
// one reply can come in several arrivals, and a device may echo the command before its reply,
// in the same arrival or in another. So the reply to "VERS" is judged by what it says, not by
// how the line cut it: every arrival is kept with where it began; the reply is recognised where
// an arrival begins with the identification word and a space (letter case ignored), or with an
// echo of the command followed by them, and what came before it is no part of it; while what
// came is still a proper beginning of that opening, more is awaited, up to kOpeningWait after
// the first byte; and the reply is whole once the line has been quiet for kReplyQuiet.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The quiet that ends a reply of unknown length: two ticks of the common 16 ms latency timer
// (a device that writes its reply in two parts can straddle two ticks), and a margin for the
// host's waking up; longer than a 40 ms timer holds bytes back.
inline constexpr std::chrono::milliseconds kReplyQuiet{50};
// How long a reply cut inside its opening may wait for the rest, from its first byte; and how
// long a line that never falls quiet is gathered before what came is judged as it stands.
inline constexpr std::chrono::milliseconds kOpeningWait{1000};
inline constexpr std::chrono::milliseconds kReplyLimit{1000};
// A reply grown this long is judged as it stands too (a flood of noise is no reply).
inline constexpr std::size_t kReplyBytes = 4096;
// Before the first page: the line must have been quiet this long since the identification (and
// since anything that came after it), so that a line ending or a banner that a device sends up
// to a fifth of a second after its reply is discarded, not taken for the first page's answer...
inline constexpr std::chrono::milliseconds kSettleQuiet{200};
// ...within this long of the start of the upload, or the upload does not begin.
inline constexpr std::chrono::milliseconds kSettleLimit{1000};

class ReplyGathering {
  public:
    using Clock = std::chrono::steady_clock;

    // command: what the device may echo first ("VERS"), matched exactly; word: the
    // identification word, which a space follows, letter case ignored.
    ReplyGathering(std::string_view command, std::string_view word);

    // One arrival, as the port delivered it, at `now`.
    void add(std::string_view arrival, Clock::time_point now);
    bool empty() const { return text_.empty(); }
    // How long the line must be quiet after the latest arrival before the reply counts as
    // whole: kReplyQuiet, or longer while the reply may still be cut inside its opening.
    std::chrono::milliseconds quietNeeded(Clock::time_point now) const;
    // True once kReplyLimit has passed since the first byte, or kReplyBytes have come: judge
    // now, quiet or not.
    bool overdue(Clock::time_point now) const {
        return !text_.empty() && (now - first_ >= kReplyLimit || text_.size() >= kReplyBytes);
    }
    // All that came, in order.
    const std::string& text() const { return text_; }
    // The reply: from its opening, at the first arrival where it is recognised; all that came
    // when it is recognised nowhere.
    std::string reply() const;
    // Whether the reply is recognised at some arrival.
    bool recognised() const;
    void clear();

  private:
    // Where the reply begins if it begins at the arrival starting at `start`, else npos; and
    // whether what came from there on is still a proper beginning of the opening.
    std::size_t replyAt(std::size_t start) const;
    bool openAt(std::size_t start) const;

    const std::string command_;
    const std::string opening_;  // word and space
    const std::string echoed_;   // command, word and space
    std::string text_;
    std::vector<std::size_t> starts_;
    Clock::time_point first_{};
};

// The line before the first page. `begin`: when the upload was asked for; `quietSince`: the
// identification, or the latest arrival after it.
enum class Settle { Quiet, Wait, TooLong };
struct SettleStep {
    Settle verdict = Settle::Wait;
    std::chrono::steady_clock::time_point until{};  // for Wait: when to look again
};
SettleStep settleStep(std::chrono::steady_clock::time_point begin,
                      std::chrono::steady_clock::time_point quietSince,
                      std::chrono::steady_clock::time_point now);

}  // namespace qv
