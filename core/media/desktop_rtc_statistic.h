#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/json_fwd.h"

namespace hx {

// One entry of a WebRTC statistics report, as plain data: its id, its type
// ("outbound-rtp", "candidate-pair", ...) and its members as the WebRTC
// library reports them. Members are read by kind; a member of another kind,
// or a number that is not finite, reads as absent.
struct DesktopRTCStatistic {
  using Values = std::map<std::string, Json, std::less<>>;

  std::string id;
  std::string type;
  Values values;

  DesktopRTCStatistic(std::string id, std::string type, Values values = {});

  // A finite number, integer or floating point.
  std::optional<double> number(std::string_view key) const;
  // The member's text; the view lives as long as this statistic.
  std::optional<std::string_view> text(std::string_view key) const;
  // The number truncated toward zero; absent when that is outside the signed
  // 64-bit range. Integers are taken exactly, not through a double.
  std::optional<std::int64_t> integer(std::string_view key) const;
  // The number truncated toward zero; absent when negative or at 2^64 or more.
  std::optional<std::uint64_t> unsignedInteger(std::string_view key) const;

  // Defaulted where the member type is complete (the .cpp).
  friend bool operator==(const DesktopRTCStatistic&, const DesktopRTCStatistic&);

 private:
  const Json* find(std::string_view key) const;
};

}  // namespace hx
