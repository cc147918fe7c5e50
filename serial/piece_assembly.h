// Private to serial/: the rule by which every backend's reader cuts received bytes into pieces.
// After the first bytes of an arrival the reader keeps taking bytes while more come within the
// burst gap, and raises them as one piece. When the owner has said how long a complete answer
// is, a piece that reaches exactly that length is raised at once: the gap is a fallback for
// everything else, not a toll on every answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::serial_detail {

// How long a complete answer is, as the port's owner last said; 0 when it waits for none.
// Written from any thread, read by the reader at every take.
class AnswerLength {
  public:
    void expect(std::size_t length) { length_.store(length, std::memory_order_release); }
    std::size_t get() const { return length_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::size_t> length_{0};
};

// True when a piece of `size` bytes is raised without waiting for the burst gap: it is full,
// or it holds exactly `expected` bytes (expected > 0). Fewer bytes may still be followed by the
// rest of the answer, more are not an answer of the expected kind: both wait for the gap.
bool pieceComplete(std::size_t size, std::size_t expected, std::size_t maxPiece);

// The bytes of one arrival, collected until they are raised as one piece.
class PieceAssembly {
  public:
    PieceAssembly(const AnswerLength& expected, std::size_t maxPiece);

    // Room left before the piece is full.
    std::size_t room() const { return maxPiece_ - bytes_.size(); }
    void append(std::string_view bytes);
    bool empty() const { return bytes_.empty(); }
    // Raise now, without waiting for the gap (see pieceComplete; an empty piece never is).
    bool complete() const;
    const std::string& piece() const { return bytes_; }
    // Starts the next piece; the storage is kept, so no piece allocates after the first.
    void clear() { bytes_.clear(); }

  private:
    const AnswerLength& expected_;
    const std::size_t maxPiece_;
    std::string bytes_;
};

}  // namespace qv::serial_detail
