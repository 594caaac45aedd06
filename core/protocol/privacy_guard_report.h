#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/json_fwd.h"
#include "core/codec/raw_values.h"

namespace hx {

// One line the privacy guard writes to the host.
struct PrivacyGuardReport {
  enum class Event { ready, alive, locked, failed, localInput };
  Event event = Event::alive;
  // The guard's curtain windows at the time of the report, in its window
  // order; required in every report, possibly empty.
  std::vector<std::uint32_t> windows;
  std::optional<std::string> reason;

  Json toJson() const;
  static PrivacyGuardReport fromJson(const Json& json);
  friend bool operator==(const PrivacyGuardReport&, const PrivacyGuardReport&) = default;
};

template <>
struct RawValues<PrivacyGuardReport::Event> {
  using E = PrivacyGuardReport::Event;
  static constexpr std::array table{
      std::pair{E::ready, std::string_view("ready")},
      std::pair{E::alive, std::string_view("alive")},
      std::pair{E::locked, std::string_view("locked")},
      std::pair{E::failed, std::string_view("failed")},
      std::pair{E::localInput, std::string_view("localInput")},
  };
};

}  // namespace hx
