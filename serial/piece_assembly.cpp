#include "serial/piece_assembly.h"

namespace qv::serial_detail {

bool pieceComplete(std::size_t size, std::size_t expected, std::size_t maxPiece) {
    if (size == 0) return false;
    if (size >= maxPiece) return true;
    return expected != 0 && size == expected;
}

bool pieceAwaitsRest(std::size_t size, std::size_t expected) {
    return size > 0 && size < expected;
}

PieceAssembly::PieceAssembly(PieceRule& rule, std::size_t maxPiece)
    : rule_(rule), maxPiece_(maxPiece) {
    bytes_.reserve(maxPiece);
}

void PieceAssembly::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes_.empty()) discards_ = rule_.discards();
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
    if (awaitsRest()) return kRestCheck;
    return std::max(burstGap, rule_.quiet());
}

}  // namespace qv::serial_detail
