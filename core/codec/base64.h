#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"

namespace hx {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Nothing for text that is not canonical standard base64: a length that is not
// a multiple of four, a character outside the alphabet, misplaced padding or
// non-zero bits in the padding position.
std::optional<Bytes> base64Decode(std::string_view text);
// Whether base64Decode reads `text`, told without decoding it or allocating:
// for a relay that only passes payloads on, checking each as it goes.
bool isCanonicalBase64(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding, used inside tokens and links.
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
// Reads the URL-safe form with or without padding; as only "-" and "_" are
// mapped back, text in the standard alphabet is read too. Nothing for text
// that is not base64 once padded to whole blocks.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace hx
