#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include "core/codec/hex.h"

namespace hx::test {

Bytes fromHex(std::string_view hex) {
  Bytes out;
  if (hex.size() % 2 != 0) {
    ADD_FAILURE() << "odd-length hex text: " << hex;
    return out;
  }
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigitValue(hex[i]);
    const int lo = hexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "not hex: " << hex;
      return {};
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) { return lowerHex(bytes); }

}  // namespace hx::test
