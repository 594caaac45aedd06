#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/codec/payload_cases.h"
#include "core/media/trackpad_point.h"

namespace hx {

// What a trackpad gesture asks the viewer to do.
struct TrackpadAction : PayloadCases<TrackpadAction> {
  // Move the pointer by this finger movement.
  struct Move {
    TrackpadPoint delta;
    double elapsed = 0;  // seconds
    friend bool operator==(const Move&, const Move&) = default;
  };
  // Press or release a mouse button.
  struct Button {
    std::int64_t index = 0;  // 0 primary, 1 secondary
    bool down = false;
    std::int64_t clicks = 1;
    friend bool operator==(const Button&, const Button&) = default;
  };
  // One scroll step; phase as in the scroll input event: 1 began, 2 changed,
  // 3 ended, 4 cancelled (the last two carry a zero amount).
  struct Scroll {
    TrackpadPoint amount;
    std::int64_t phase = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  // Start momentum scrolling with this velocity (points per second).
  struct Momentum {
    TrackpadPoint velocity;
    friend bool operator==(const Momentum&, const Momentum&) = default;
  };
  // A short haptic tick.
  struct Feedback {
    friend bool operator==(const Feedback&, const Feedback&) = default;
  };

  using Case = std::variant<Move, Button, Scroll, Momentum, Feedback>;
  static constexpr std::array<std::string_view, std::variant_size_v<Case>> caseNames{
      "move", "button", "scroll", "momentum", "feedback"};

  Case value;

  // Written out: clang cannot default it while the nested cases are incomplete.
  TrackpadAction() : value(Move{}) {}
  template <class C>
    requires(!std::same_as<std::remove_cvref_t<C>, TrackpadAction> &&
             std::is_constructible_v<Case, C &&>)
  TrackpadAction(C&& c) : value(std::forward<C>(c)) {}

  friend bool operator==(const TrackpadAction&, const TrackpadAction&) = default;
};

}  // namespace hx
