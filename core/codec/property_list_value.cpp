#include "core/codec/property_list_value.h"

#include <cmath>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

// An integer and a real are equal only when the real is exactly that integer;
// converting the integer to double would round large values.
bool sameNumber(std::int64_t integer, double real) {
  if (!std::isfinite(real) || std::trunc(real) != real) return false;
  // 2^63 is the first double past the int64 range.
  if (real < -9223372036854775808.0 || real >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(real) == integer;
}

}  // namespace

Json PropertyListValue::toJson() const {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<T, Array>) {
          return Codec<Array>::encode(v);
        } else {
          return Codec<T>::encode(v);
        }
      },
      value_);
}

PropertyListValue PropertyListValue::fromJson(const Json& json) {
  if (json.is_string()) return json.get<std::string>();
  if (json.is_boolean()) return json.get<bool>();
  if (json.is_number_integer()) return Codec<std::int64_t>::decode(json);
  if (json.is_number_float()) return Codec<double>::decode(json);
  if (json.is_array()) return Codec<Array>::decode(json);
  json_detail::wrongType(json, "a string, number, boolean or array");
}

bool operator==(const PropertyListValue& a, const PropertyListValue& b) {
  return std::visit(
      [](const auto& x, const auto& y) -> bool {
        using X = std::decay_t<decltype(x)>;
        using Y = std::decay_t<decltype(y)>;
        if constexpr (std::same_as<X, Y>) {
          return x == y;
        } else if constexpr (std::same_as<X, std::int64_t> && std::same_as<Y, double>) {
          return sameNumber(x, y);
        } else if constexpr (std::same_as<X, double> && std::same_as<Y, std::int64_t>) {
          return sameNumber(y, x);
        } else {
          return false;
        }
      },
      a.value_, b.value_);
}

}  // namespace hx
