#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/codec/json_fwd.h"
#include "core/codec/raw_values.h"

namespace hx {

// Every line after the configuration that the host writes to the privacy
// guard. Any command counts as a sign of life of the host.
struct PrivacyGuardCommand {
  enum class Action { heartbeat, unlock, stop };
  Action action = Action::heartbeat;

  Json toJson() const;
  static PrivacyGuardCommand fromJson(const Json& json);
  friend bool operator==(const PrivacyGuardCommand&, const PrivacyGuardCommand&) = default;
};

template <>
struct RawValues<PrivacyGuardCommand::Action> {
  using A = PrivacyGuardCommand::Action;
  static constexpr std::array table{
      std::pair{A::heartbeat, std::string_view("heartbeat")},
      std::pair{A::unlock, std::string_view("unlock")},
      std::pair{A::stop, std::string_view("stop")},
  };
};

}  // namespace hx
