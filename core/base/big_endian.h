#pragma once

// Unsigned integers in network byte order, as every length prefix and header
// field of Halvix's binary framings writes them.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "core/base/bytes.h"

namespace hx {

// The number held by all of `bytes` (at most eight), most significant first.
constexpr std::uint64_t readBigEndian(ByteView bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// The number of type T held by the first sizeof(T) bytes of `bytes`, which
// must hold at least that many.
template <std::unsigned_integral T>
constexpr T readBigEndian(ByteView bytes) {
  return static_cast<T>(readBigEndian(bytes.first(sizeof(T))));
}

// The sizeof(T) bytes of `value`, most significant first.
template <std::unsigned_integral T>
constexpr std::array<std::uint8_t, sizeof(T)> bigEndianBytes(T value) {
  std::array<std::uint8_t, sizeof(T)> out{};
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
  return out;
}

template <std::unsigned_integral T>
void appendBigEndian(Bytes& out, T value) {
  const auto bytes = bigEndianBytes(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace hx
