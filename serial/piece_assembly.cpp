/*
 * Gathers received bytes into one piece and judges when it may go: append fills the buffer,
 * complete and awaitsRest compare it with the owner's PieceRule, and clear starts the quiet that
 * idleWait and takeQuiet measure. The rule is read afresh each time, so a changed length also
 * applies to bytes already gathered.
 */
#include "serial/piece_assembly.h"

namespace qv::serial_detail {

bool pieceComplete(std::size_t size, std::size_t expected, std::size_t maxPiece) {
    if (size == 0) return false;
    if (size >= maxPiece) return true;
    return expected != 0 && size == expected;
}

bool pieceAwaitsRest(std::size_t size, std::size_t expected) {
    // With expected 0 this is false for every size, so an unannounced piece waits only for the
    // burst gap.
    return size > 0 && size < expected;
}

PieceAssembly::PieceAssembly(PieceRule& rule, std::size_t maxPiece)
    : rule_(rule), maxPiece_(maxPiece) {
    bytes_.reserve(maxPiece);
}

void PieceAssembly::append(std::string_view bytes) {
    if (bytes.empty()) return;
    // Taken at the first bytes only, so a later discard makes the counts differ and stale() true.
    if (bytes_.empty()) discards_ = rule_.discards();
    // Bytes beyond room() are not kept, so callers must limit their reads to it.
    bytes_.append(bytes.substr(0, room()));
    rule_.hold(awaitsRest() ? bytes_.size() : 0);
}

bool PieceAssembly::complete() const {
    return pieceComplete(bytes_.size(), rule_.expected(), maxPiece_);
}

bool PieceAssembly::awaitsRest() const {
    return pieceAwaitsRest(bytes_.size(), rule_.expected());
}

std::chrono::milliseconds PieceAssembly::wait(std::chrono::milliseconds burstGap) const {
    return awaitsRest() ? kRestCheck : burstGap;
}

void PieceAssembly::clear(Clock::time_point now) {
    bytes_.clear();
    rule_.hold(0);
    lastPiece_ = now;
    quietDue_ = true;
}

std::optional<std::chrono::milliseconds> PieceAssembly::idleWait(Clock::time_point now) const {
    const std::chrono::milliseconds span = rule_.quietSpan();
    if (!quietDue_ || span.count() <= 0) return std::nullopt;
    const Clock::duration left = lastPiece_ + span - now;
    if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
    // With a 20 ms span and 5.3 ms gone, 14.7 ms becomes 15.
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

bool PieceAssembly::takeQuiet(Clock::time_point now) {
    const std::chrono::milliseconds span = rule_.quietSpan();
    if (!quietDue_ || span.count() <= 0 || now < lastPiece_ + span) return false;
    quietDue_ = false;
    return true;
}

bool PieceAssembly::takeQuietForGood() {
    if (!quietDue_ || rule_.quietSpan().count() <= 0) return false;
    // Clears the flag takeQuiet also tests, so one piece is never told twice.
    quietDue_ = false;
    return true;
}

}  // namespace qv::serial_detail
