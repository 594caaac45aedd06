#include "core/codec/lenient_reader.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace hx {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;

std::optional<std::int64_t> exactInteger(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwo63 || d >= kTwo63) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

template <class Accept>
const Json* LenientReader::first(LenientKeys keys, Accept&& accept) const {
  if (!value_.is_object()) return nullptr;
  for (std::string_view key : keys) {
    const auto it = value_.find(key);
    if (it != value_.end() && accept(*it)) return &*it;
  }
  return nullptr;
}

const std::string* LenientReader::string(LenientKeys keys) const {
  const Json* found = first(keys, [](const Json& v) { return v.is_string(); });
  return found != nullptr ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> LenientReader::integer(LenientKeys keys) const {
  const Json* found = first(keys, [](const Json& v) { return exactInteger(v).has_value(); });
  return found != nullptr ? exactInteger(*found) : std::nullopt;
}

std::optional<bool> LenientReader::boolean(LenientKeys keys) const {
  const Json* found = first(keys, [](const Json& v) { return v.is_boolean(); });
  return found != nullptr ? std::optional(found->get<bool>()) : std::nullopt;
}

const Json* LenientReader::object(LenientKeys keys) const {
  return first(keys, [](const Json& v) { return v.is_object(); });
}

const Json* LenientReader::array(LenientKeys keys) const {
  return first(keys, [](const Json& v) { return v.is_array(); });
}

const Json* LenientReader::arrayOfObjects(LenientKeys keys) const {
  return first(keys, [](const Json& v) { return isArrayOfObjects(v); });
}

const Json* LenientReader::firstPresent(LenientKeys keys) const {
  return first(keys, [](const Json&) { return true; });
}

std::optional<std::int64_t> lenientInt64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    if (!std::isfinite(d) || d < -kTwo63 || d >= kTwo63) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return exactInteger(*value);
}

bool isArrayOfObjects(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& element : value) {
    if (!element.is_object()) return false;
  }
  return true;
}

bool isArrayOfStrings(const Json& value) {
  if (!value.is_array()) return false;
  for (const Json& element : value) {
    if (!element.is_string()) return false;
  }
  return true;
}

}  // namespace hx
