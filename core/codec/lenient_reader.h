#pragma once

// Lenient reading of loosely typed objects that other programs write (Codex
// thread items): unlike the record codec, nothing here fails. Two ways of
// reading a list of keys, which differ on purpose:
//  - typed: the first listed key whose value has the wanted type; a key that is
//    missing or holds another type (null included) is passed over;
//  - first present: the value of the first listed key that exists, whatever it
//    holds (null included); later keys are not consulted.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/json_fwd.h"

namespace hx {

using LenientKeys = std::initializer_list<std::string_view>;

class LenientReader {
 public:
  // Any JSON value; one that is no object simply has no keys.
  explicit LenientReader(const Json& value) : value_(value) {}

  const std::string* string(LenientKeys keys) const;
  // A JSON integer, or a number without fraction that fits 64 bits.
  std::optional<std::int64_t> integer(LenientKeys keys) const;
  std::optional<bool> boolean(LenientKeys keys) const;
  const Json* object(LenientKeys keys) const;
  const Json* array(LenientKeys keys) const;
  // An array whose elements are all objects (an empty array included).
  const Json* arrayOfObjects(LenientKeys keys) const;
  // The first present key's value, null included; nothing when no key exists.
  const Json* firstPresent(LenientKeys keys) const;

  const Json& value() const { return value_; }

 private:
  template <class Accept>
  const Json* first(LenientKeys keys, Accept&& accept) const;

  const Json& value_;
};

// A number as a signed 64-bit integer: integers as they are, numbers with a
// fraction truncated toward zero; anything else (and numbers outside the
// range) gives nothing.
std::optional<std::int64_t> lenientInt64(const Json* value);

bool isArrayOfObjects(const Json& value);
bool isArrayOfStrings(const Json& value);

}  // namespace hx
