#include "serial/piece_assembly.h"

namespace qv::serial_detail {

bool pieceComplete(std::size_t size, std::size_t expected, std::size_t maxPiece) {
    if (size == 0) return false;
    if (size >= maxPiece) return true;
    return expected != 0 && size == expected;
}

PieceAssembly::PieceAssembly(const AnswerLength& expected, std::size_t maxPiece)
    : expected_(expected), maxPiece_(maxPiece) {
    bytes_.reserve(maxPiece);
}

void PieceAssembly::append(std::string_view bytes) {
    bytes_.append(bytes.substr(0, room()));
}

bool PieceAssembly::complete() const {
    return pieceComplete(bytes_.size(), expected_.get(), maxPiece_);
}

}  // namespace qv::serial_detail
