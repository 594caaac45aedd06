#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace hx {

// Owned bytes and a read-only view of bytes: the two byte types of Halvix.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace hx
