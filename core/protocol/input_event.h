#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/codec/json_fwd.h"
#include "core/codec/payload_cases.h"
#include "core/codec/raw_values.h"
#include "core/protocol/key_modifiers.h"
#include "core/protocol/normalized_point.h"

namespace hx {

// The phase of one step of a simulator touch; its JSON form is 0, 1 or 2.
enum class SimulatorTouchPhase { began, moved, ended };

template <>
struct RawValues<SimulatorTouchPhase> {
  static constexpr std::array table{
      std::pair{SimulatorTouchPhase::began, std::uint64_t{0}},
      std::pair{SimulatorTouchPhase::moved, std::uint64_t{1}},
      std::pair{SimulatorTouchPhase::ended, std::uint64_t{2}},
  };
};

// One input event of a desktop session. The JSON form is an object with one
// key naming the case; its value holds the payload, unlabelled positions under
// "_0", "_1", "_2". Decoding checks only types; `validate` checks ranges.
struct InputEvent : PayloadCases<InputEvent> {
  struct SimulatorHome {
    friend bool operator==(const SimulatorHome&, const SimulatorHome&) = default;
  };
  struct SimulatorTouch {
    SimulatorTouchPhase phase = SimulatorTouchPhase::began;
    NormalizedPoint point;
    // A second finger, for a two-finger touch.
    std::optional<NormalizedPoint> secondPoint;
    friend bool operator==(const SimulatorTouch&, const SimulatorTouch&) = default;
  };
  struct Move {
    NormalizedPoint point;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Button {
    // 0 primary, 1 secondary, 2 middle.
    std::int64_t index = 0;
    bool down = false;
    NormalizedPoint point;
    std::int64_t clicks = 1;
    friend bool operator==(const Button&, const Button&) = default;
  };
  struct Scroll {
    // Pixels.
    double dx = 0;
    double dy = 0;
    // Gesture phase: 0 none, 1 began, 2 changed, 3 ended, 4 cancelled.
    std::int64_t phase = 0;
    // Momentum phase: 0 none, 1 begin, 2 continue, 3 end.
    std::optional<std::int64_t> momentum;
    std::optional<NormalizedPoint> point;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Key {
    // Usage ID on the USB HID keyboard page (0x07).
    std::uint16_t hid = 0;
    bool down = false;
    KeyModifiers modifiers;
    bool isRepeat = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
  };

  // In the declaration order of the protocol.
  using Case =
      std::variant<SimulatorHome, SimulatorTouch, Move, Button, Scroll, Key, Text, ReleaseAll>;
  static constexpr std::array<std::string_view, std::variant_size_v<Case>> caseNames{
      "simulatorHome", "simulatorTouch", "move", "button", "scroll", "key", "text", "releaseAll"};

  // Largest scroll step in either direction, in pixels.
  static constexpr double maximumScrollDelta = 4096;
  // Largest text event, in UTF-8 bytes.
  static constexpr std::size_t maximumTextBytes = 32768;

  Case value;

  InputEvent() = default;
  // From any case: `InputEvent e = InputEvent::Move{point};`
  template <class C>
  requires(!std::same_as<std::remove_cvref_t<C>, InputEvent> && std::is_constructible_v<Case, C&&>)
      InputEvent(C&& c)
      : value(std::forward<C>(c)) {}

  // Throws the first violation as a ConnectionFault: invalidCoordinate for a
  // touch or move off the surface, oversizedMessage for text above the limit,
  // invalidMessage for any other value out of range.
  void validate() const;

  Json toJson() const;
  static InputEvent fromJson(const Json& json);
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

}  // namespace hx
