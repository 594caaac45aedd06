#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hx {

// Owned bytes and a read-only view of bytes: the two byte types of Halvix.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, to hash, sign, seal or write it without a copy.
inline ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace hx
