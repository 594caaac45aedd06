#pragma once

// Small helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "core/codec/json_codec.h"

namespace hx::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::optional<Json> parsed(std::string_view bytes) {
  try {
    return parseJson(bytes);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// Whatever decodes as T must encode and decode again to the same value.
// Returns the decoded value, if any.
template <class T>
std::optional<T> roundTrip(const Json& json) {
  std::optional<T> value;
  try {
    value = fromJson<T>(json);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
  if (decodeJson<T>(encodeJson(*value)) != *value) std::abort();
  return value;
}

// Splits input into pieces at each occurrence of `separator`, so that one
// input can stand for a sequence of frames or lines.
inline std::vector<std::string_view> pieces(std::string_view bytes, std::string_view separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = bytes.find(separator);
    out.push_back(bytes.substr(0, at));
    if (at == std::string_view::npos) return out;
    bytes.remove_prefix(at + separator.size());
  }
}

}  // namespace hx::fuzz
