#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace hx {

// The value of one hexadecimal digit in either case, or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hexadecimal digits per byte.
inline std::string lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(hexDigits[b >> 4]);
    out.push_back(hexDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace hx
