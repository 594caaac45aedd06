#pragma once

#include <string_view>
#include <variant>

namespace hx {

// The shared face of an enumeration with payload. The record holds its cases
// as `Case value` (a std::variant in declaration order) and their JSON names
// as `static constexpr caseNames`; this base lends it the accessors. Its JSON
// form is written and read by encodeCase and decodeCase (json_codec.h).
template <class Record>
struct PayloadCases {
  // The payload when the value is case C, else null.
  template <class C>
  const C* get() const {
    return std::get_if<C>(&self().value);
  }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(self().value);
  }
  std::string_view caseName() const { return Record::caseNames[self().value.index()]; }

  friend bool operator==(const PayloadCases&, const PayloadCases&) = default;

 private:
  const Record& self() const { return static_cast<const Record&>(*this); }
};

}  // namespace hx
