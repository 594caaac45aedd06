#pragma once

// Enumerations with raw values: a record's header lists the values without
// the JSON library; json_codec.h reads and writes them.
//
//   enum class Quality { balanced, sharp };
//   template <> struct RawValues<Quality> {
//     static constexpr std::array table{std::pair{Quality::balanced, std::string_view("balanced")},
//                                       std::pair{Quality::sharp, std::string_view("sharp")}};
//   };

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace hx {

template <class E>
struct RawValues;  // specialise: static constexpr std::array table{std::pair{E::a, raw}, ...}

template <class E>
concept RawValueEnum = std::is_enum_v<E> && requires {
  RawValues<E>::table;
};

// The raw value of an enumeration case.
template <RawValueEnum E>
constexpr auto rawValue(E value) {
  for (const auto& [c, raw] : RawValues<E>::table) {
    if (c == value) return raw;
  }
  return RawValues<E>::table[0].second;  // unreachable for a listed case
}

// The case with the given raw value; nothing when no case has it.
template <RawValueEnum E, class Raw>
constexpr std::optional<E> fromRawValue(const Raw& raw) {
  for (const auto& [c, r] : RawValues<E>::table) {
    if (r == raw) return c;
  }
  return std::nullopt;
}

// All cases in declaration order.
template <RawValueEnum E>
constexpr auto allCases() {
  std::array<E, RawValues<E>::table.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = RawValues<E>::table[i].first;
  return cases;
}

}  // namespace hx
