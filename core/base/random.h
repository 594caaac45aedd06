#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/bytes.h"

namespace hx {

// Bytes from the kernel's secure random source, for keys, nonces, tokens and
// identifiers. Throws hx::Error when the source fails; never gives weak bytes.
void fillRandom(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

}  // namespace hx
