#pragma once

#include <string>
#include <string_view>

#include "core/codec/base64.h"

namespace hx::test {

// Bytes from hexadecimal text in either case; fails the test on odd length or
// a character that is not a hex digit.
Bytes fromHex(std::string_view hex);
// Lower-case hexadecimal.
std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace hx::test
