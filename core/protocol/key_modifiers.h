#pragma once

#include <cstdint>

#include "core/codec/json_fwd.h"

namespace hx {

// Modifier keys held with a key event. Any raw value is kept as it is,
// including bits that no member names, so that a newer peer's bits survive.
// The JSON form is the bare raw integer.
struct KeyModifiers {
  std::uint64_t rawValue = 0;

  static const KeyModifiers shift;
  static const KeyModifiers control;
  static const KeyModifiers option;
  static const KeyModifiers command;
  static const KeyModifiers capsLock;

  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr bool contains(KeyModifiers other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr bool isSubset(KeyModifiers of) const { return (rawValue & ~of.rawValue) == 0; }
  constexpr bool isDisjoint(KeyModifiers with) const { return (rawValue & with.rawValue) == 0; }
  constexpr void insert(KeyModifiers other) { rawValue |= other.rawValue; }
  constexpr void remove(KeyModifiers other) { rawValue &= ~other.rawValue; }

  friend constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
    return {a.rawValue | b.rawValue};
  }
  friend constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) {
    return {a.rawValue & b.rawValue};
  }
  friend constexpr KeyModifiers operator^(KeyModifiers a, KeyModifiers b) {
    return {a.rawValue ^ b.rawValue};
  }
  // The members of `a` that are not in `b`.
  friend constexpr KeyModifiers operator-(KeyModifiers a, KeyModifiers b) {
    return {a.rawValue & ~b.rawValue};
  }

  Json toJson() const;
  static KeyModifiers fromJson(const Json& json);
  friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

inline constexpr KeyModifiers KeyModifiers::shift{1};
inline constexpr KeyModifiers KeyModifiers::control{2};
inline constexpr KeyModifiers KeyModifiers::option{4};
inline constexpr KeyModifiers KeyModifiers::command{8};
inline constexpr KeyModifiers KeyModifiers::capsLock{16};

}  // namespace hx
