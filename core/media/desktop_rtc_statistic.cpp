#include "core/media/desktop_rtc_statistic.h"

#include <cmath>
#include <limits>
#include <utility>

namespace hx {
namespace {

// Bounds of the 64-bit integer types as doubles; both are powers of two, so
// they are exact.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

}  // namespace

DesktopRTCStatistic::DesktopRTCStatistic(std::string id, std::string type, Values values)
    : id(std::move(id)), type(std::move(type)), values(std::move(values)) {}

const Json* DesktopRTCStatistic::find(std::string_view key) const {
  const auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

std::optional<double> DesktopRTCStatistic::number(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double v = value->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string_view> DesktopRTCStatistic::text(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::int64_t> DesktopRTCStatistic::integer(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (!std::in_range<std::int64_t>(v)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  const std::optional<double> v = number(key);
  if (!v) return std::nullopt;
  const double whole = std::trunc(*v);
  if (whole < -twoTo63 || whole >= twoTo63) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::optional<std::uint64_t> DesktopRTCStatistic::unsignedInteger(std::string_view key) const {
  const Json* value = find(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  const std::optional<double> v = number(key);
  if (!v || *v < 0) return std::nullopt;
  const double whole = std::trunc(*v);
  if (whole >= twoTo64) return std::nullopt;
  return static_cast<std::uint64_t>(whole);
}

bool operator==(const DesktopRTCStatistic&, const DesktopRTCStatistic&) = default;

}  // namespace hx
