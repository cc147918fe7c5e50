// The line every port is run at, and the bounds of its use: the figures that the backends, the
// session and the front ends' texts take from here.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv {

// 38462 bit/s, 8N1: ten bits a character.
inline constexpr std::uint32_t kLineRate = 38462;
inline constexpr int kBitsPerCharacter = 10;
// How long one character takes on the line.
inline constexpr std::chrono::nanoseconds kCharacterTime{kBitsPerCharacter * 1'000'000'000LL /
                                                         kLineRate};

// A write gives up once kWriteTimePerByte a byte plus kWriteTimeFixed have passed.
inline constexpr std::chrono::milliseconds kWriteTimePerByte{100};
inline constexpr std::chrono::milliseconds kWriteTimeFixed{1000};

// How long the reader rests after a failed wait or a readiness that brought nothing, so that a
// misbehaving driver cannot make it spin.
inline constexpr std::chrono::milliseconds kReaderRest{10};

}  // namespace qv
