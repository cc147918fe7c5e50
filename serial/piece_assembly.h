// Private to serial/: the rule by which every backend's reader cuts received bytes into pieces.
// After the first bytes of an arrival the reader keeps taking bytes while more come within the
// burst gap, and raises them as one piece. When the owner has said how long a complete answer
// is, a piece that reaches exactly that length is raised at once, and a piece that is shorter
// waits for its rest however long the line is quiet in between (a USB adapter hands an answer
// over in parts, one latency tick apart; the owner's own time-out bounds the wait). When the
// owner has asked for it, the reader also tells it once the line has been quiet for a span after
// the last piece, so that the owner can judge a reply of unknown length that came in several.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::serial_detail {

// How the owner wants the next arrivals cut, as it last said: the length of a complete answer
// (0 when it waits for none), after how much quiet following a piece it wants to be told (0:
// never), and how often it has discarded what came before. Written from any thread, read by
// the reader at every take.
class PieceRule {
  public:
    void expect(std::size_t length) { length_.store(length, std::memory_order_release); }
    std::size_t expected() const { return length_.load(std::memory_order_acquire); }
    void reportQuiet(std::chrono::milliseconds span) {
        quietMs_.store(std::max<std::chrono::milliseconds::rep>(0, span.count()),
                       std::memory_order_release);
    }
    std::chrono::milliseconds quietSpan() const {
        return std::chrono::milliseconds(quietMs_.load(std::memory_order_acquire));
    }
    void discard() { discards_.fetch_add(1, std::memory_order_acq_rel); }
    std::uint64_t discards() const { return discards_.load(std::memory_order_acquire); }
    // How many bytes of the announced answer the reader holds while it waits for the rest
    // (0 when it holds none, or no answer is announced): kept by the reader's PieceAssembly.
    void hold(std::size_t bytes) { held_.store(bytes, std::memory_order_release); }
    std::size_t held() const { return held_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::size_t> length_{0};
    std::atomic<std::size_t> held_{0};
    std::atomic<std::chrono::milliseconds::rep> quietMs_{0};
    std::atomic<std::uint64_t> discards_{0};
};

// True when a piece of `size` bytes is raised without waiting for the burst gap: it is full,
// or it holds exactly `expected` bytes (expected > 0). Fewer bytes may still be followed by the
// rest of the answer, more are not an answer of the expected kind: both wait.
bool pieceComplete(std::size_t size, std::size_t expected, std::size_t maxPiece);
// True when a piece of `size` bytes is the first part of an announced answer: it waits for the
// rest, however quiet the line is meanwhile.
bool pieceAwaitsRest(std::size_t size, std::size_t expected);

// The bytes of one arrival, collected until they are raised as one piece, and the quiet that
// follows the last piece raised. The reader hands in the time wherever it matters.
class PieceAssembly {
  public:
    using Clock = std::chrono::steady_clock;

    // How often a piece that waits for the rest of its answer looks again whether the owner
    // still waits for it (an upload that failed no longer does, and then the piece goes).
    static constexpr std::chrono::milliseconds kRestCheck{50};

    PieceAssembly(PieceRule& rule, std::size_t maxPiece);

    // Room left before the piece is full.
    std::size_t room() const { return maxPiece_ - bytes_.size(); }
    void append(std::string_view bytes);
    bool empty() const { return bytes_.empty(); }
    // Raise now, without waiting (see pieceComplete; an empty piece never is).
    bool complete() const;
    // Keep the piece when the line has been quiet for wait() (see pieceAwaitsRest).
    bool awaitsRest() const;
    // How long the line may be quiet before the piece is raised (or looked at again).
    std::chrono::milliseconds wait(std::chrono::milliseconds burstGap) const;
    // The piece began before the owner last discarded what had come: it is dropped unraised.
    bool stale() const { return !bytes_.empty() && discards_ != rule_.discards(); }
    const std::string& piece() const { return bytes_; }
    // Starts the next piece, once this one has been raised (or dropped) at `now`: the line
    // counts as quiet from then. The storage is kept, so no piece allocates after the first.
    void clear(Clock::time_point now);

    // While no piece is being gathered: how long the reader may wait for the next byte before
    // the owner is to be told that the line is quiet; none when no telling is due (wait for
    // ever). Rounded up to whole milliseconds, so that the telling is never early.
    std::optional<std::chrono::milliseconds> idleWait(Clock::time_point now) const;
    // After such a wait ran out: true, once per piece, when the line has been quiet for the
    // owner's span after the last piece (the reader then tells the owner).
    bool takeQuiet(Clock::time_point now);
    // Once the far end is gone the line is quiet for good: true when the owner is still to be
    // told (the reader tells it at once).
    bool takeQuietForGood();

  private:
    PieceRule& rule_;
    const std::size_t maxPiece_;
    std::string bytes_;
    std::uint64_t discards_ = 0;  // the owner's discards when the piece began
    Clock::time_point lastPiece_{};
    bool quietDue_ = false;  // a piece has been raised since the owner was last told
};

}  // namespace qv::serial_detail
