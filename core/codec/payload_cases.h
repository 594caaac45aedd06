#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/codec/json_codec.h"

namespace hx {

// The shared face of an enumeration with payload. The record holds its cases
// as `Case value` (a std::variant in declaration order) and their JSON names
// as `static constexpr caseNames`; this base lends it the accessors.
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

// The JSON form of a record's value: an object whose one key is the case name
// and whose value is what `payload(case)` writes.
template <class Record, class Payload>
Json encodeCase(const Record& record, Payload&& payload) {
  Json out = Json::object();
  out[std::string(record.caseName())] = std::visit(payload, record.value);
  return out;
}

// The record named by the one case key of `json`. The case's value must be an
// object, even for a case without payload; `read(std::type_identity<Case>,
// reader)` decodes it.
template <class Record, class Read>
Record decodeCase(const Json& json, Read&& read) {
  const auto [index, body] = singleCaseObject(json, Record::caseNames);
  const JsonObjectReader r(body, Record::caseNames[index]);
  return Record{variantAt<typename Record::Case>(index, [&](auto type) { return read(type, r); })};
}

}  // namespace hx
