#pragma once

#include <string_view>

#include "core/codec/uuid.h"

namespace hx {

// A name-based identifier that every device computes alike: the first 16
// bytes of the name's SHA-256 with the version 5 and RFC 4122 variant bits
// set (SHA-256, not the SHA-1 of standard version-5 UUIDs; no namespace).
Uuid nameBasedID(std::string_view name);

}  // namespace hx
