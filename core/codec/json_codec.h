#pragma once

// The one place that turns Halvix records into JSON and back.
//
// Rules every record follows:
//  - keys are the field names; unknown keys are ignored when reading;
//  - an absent optional is left out when writing, and a missing key or null
//    reads as absent;
//  - a missing required key or a value of the wrong JSON type fails the whole
//    record (DecodeError), and decoders apply no defaults;
//  - byte strings are standard base64, UUIDs 36 upper-case characters (either
//    case read), enumerations with raw values their bare raw value;
//  - integers stay exact to 64 bits: a number with a fractional part or out of
//    the field's range is refused, never cast;
//  - dates (WallTime) are seconds since 2001-01-01 UTC, with fraction;
//  - NaN and infinities are refused when writing (EncodeError);
//  - what is written is always valid UTF-8: text that is not (a peer's, a
//    program's output, a file name) is written with U+FFFD in place of each
//    ill-formed sequence; reading refuses it.
//
// A record opts in with two members:
//     Json toJson() const;
//     static T fromJson(const Json&);
// and an enumeration with raw values by specialising hx::RawValues<E> with a
// `static constexpr std::array table` of {case, raw value} pairs.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/time.h"
#include "core/codec/base64.h"
#include "core/codec/codec_error.h"
#include "core/codec/json_fwd.h"
#include "core/codec/payload_cases.h"
#include "core/codec/raw_values.h"
#include "core/codec/uuid.h"

namespace hx {

// The text of the refusal of an enumeration-with-payload object whose key count
// is not one. Peers see it, so it stays word for word.
inline constexpr std::string_view oneKeyError = "Invalid number of keys found, expected one.";

template <class T>
concept JsonRecord = requires(const T& value, const Json& json) {
  { value.toJson() } -> std::convertible_to<Json>;
  { T::fromJson(json) } -> std::same_as<T>;
};

template <class T>
struct Codec;

namespace json_detail {

[[noreturn]] void wrongType(const Json& json, std::string_view expected);
std::int64_t readInt64(const Json& json);
double readDouble(const Json& json);

template <class E>
using RawOf = std::remove_cvref_t<decltype(RawValues<E>::table[0].second)>;

}  // namespace json_detail

template <>
struct Codec<bool> {
  static Json encode(bool v) { return v; }
  static bool decode(const Json& j) {
    if (!j.is_boolean()) json_detail::wrongType(j, "a boolean");
    return j.get<bool>();
  }
};

template <>
struct Codec<std::string> {
  static Json encode(const std::string& v) { return v; }
  static std::string decode(const Json& j) {
    if (!j.is_string()) json_detail::wrongType(j, "a string");
    return j.get<std::string>();
  }
};

template <std::integral I>
requires(!std::same_as<I, bool>) struct Codec<I> {
  static Json encode(I v) { return v; }
  static I decode(const Json& j) {
    if constexpr (std::same_as<I, std::uint64_t>) {
      if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    }
    const std::int64_t v = json_detail::readInt64(j);
    if (!std::in_range<I>(v)) {
      throw DecodeError("integer " + std::to_string(v) + " is out of range");
    }
    return static_cast<I>(v);
  }
};

template <std::floating_point F>
struct Codec<F> {
  static Json encode(F v) {
    if (!std::isfinite(v)) throw EncodeError("cannot encode a non-finite number");
    return static_cast<double>(v);
  }
  static F decode(const Json& j) { return static_cast<F>(json_detail::readDouble(j)); }
};

template <>
struct Codec<Bytes> {
  static Json encode(const Bytes& v) { return base64Encode(v); }
  static Bytes decode(const Json& j) {
    if (!j.is_string()) json_detail::wrongType(j, "a base64 string");
    auto bytes = base64Decode(j.get_ref<const std::string&>());
    if (!bytes) throw DecodeError("invalid base64 text");
    return std::move(*bytes);
  }
};

template <>
struct Codec<Uuid> {
  static Json encode(const Uuid& v) { return v.toString(); }
  static Uuid decode(const Json& j) {
    if (!j.is_string()) json_detail::wrongType(j, "a UUID string");
    auto uuid = Uuid::parse(j.get_ref<const std::string&>());
    if (!uuid) throw DecodeError("invalid UUID text");
    return *uuid;
  }
};

// A date: seconds since 2001-01-01 UTC with fraction, read and written back
// bit for bit. Records that use another epoch or unit convert with
// WallTime::fromUnixSeconds/unixMilliseconds and friends.
template <>
struct Codec<WallTime> {
  static Json encode(WallTime v) { return Codec<double>::encode(v.referenceSeconds()); }
  static WallTime decode(const Json& j) {
    return WallTime::fromReferenceSeconds(json_detail::readDouble(j));
  }
};

template <RawValueEnum E>
struct Codec<E> {
  static Json encode(E v) { return Json(rawValue(v)); }
  static E decode(const Json& j) {
    using Raw = json_detail::RawOf<E>;
    if constexpr (std::same_as<Raw, std::string_view>) {
      if (!j.is_string()) json_detail::wrongType(j, "a string");
      if (auto e = fromRawValue<E>(std::string_view(j.get_ref<const std::string&>()))) return *e;
      throw DecodeError("unknown raw value \"" + j.get<std::string>() + "\"");
    } else {
      const std::int64_t raw = json_detail::readInt64(j);
      if (auto e = fromRawValue<E>(static_cast<Raw>(raw)); e && std::in_range<Raw>(raw)) return *e;
      throw DecodeError("unknown raw value " + std::to_string(raw));
    }
  }
};

template <JsonRecord T>
struct Codec<T> {
  static Json encode(const T& v) { return v.toJson(); }
  static T decode(const Json& j) { return T::fromJson(j); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json encode(const std::vector<T>& v) {
    Json array = Json::array();
    for (const auto& item : v) array.push_back(Codec<T>::encode(item));
    return array;
  }
  static std::vector<T> decode(const Json& j) {
    if (!j.is_array()) json_detail::wrongType(j, "an array");
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& item : j) out.push_back(Codec<T>::decode(item));
    return out;
  }
};

// A set is an array (its order means nothing; the set's own order is written).
// A repeated element reads as one.
template <class T>
struct Codec<std::set<T>> {
  static Json encode(const std::set<T>& v) {
    Json array = Json::array();
    for (const auto& item : v) array.push_back(Codec<T>::encode(item));
    return array;
  }
  static std::set<T> decode(const Json& j) {
    if (!j.is_array()) json_detail::wrongType(j, "an array");
    std::set<T> out;
    for (const auto& item : j) out.insert(Codec<T>::decode(item));
    return out;
  }
};

// A JSON object whose keys are free text, as for a dictionary of strings.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Json encode(const std::map<std::string, T>& v) {
    Json object = Json::object();
    for (const auto& [k, item] : v) object[k] = Codec<T>::encode(item);
    return object;
  }
  static std::map<std::string, T> decode(const Json& j) {
    if (!j.is_object()) json_detail::wrongType(j, "an object");
    std::map<std::string, T> out;
    for (const auto& [k, item] : j.items()) out.emplace(k, Codec<T>::decode(item));
    return out;
  }
};

template <class T>
Json toJson(const T& value) {
  return Codec<T>::encode(value);
}

template <class T>
T fromJson(const Json& json) {
  return Codec<T>::decode(json);
}

// Builds a record's object in field order; absent optionals are left out.
class JsonObjectWriter {
 public:
  template <class T>
  JsonObjectWriter& put(std::string_view key, const T& value) {
    object_[std::string(key)] = Codec<T>::encode(value);
    return *this;
  }
  template <class T>
  JsonObjectWriter& put(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
    return *this;
  }
  JsonObjectWriter& putJson(std::string_view key, Json value) {
    object_[std::string(key)] = std::move(value);
    return *this;
  }
  Json take() { return std::move(object_); }

 private:
  Json object_ = Json::object();
};

// Reads the fields of a record's object. Every failure names the record and key.
class JsonObjectReader {
 public:
  JsonObjectReader(const Json& json, std::string_view record);

  template <class T>
  T required(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) throw DecodeError(where(key) + ": required key is missing");
    return decodeField<T>(key, *value);
  }

  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) return std::nullopt;
    return decodeField<T>(key, *value);
  }

  bool has(std::string_view key) const { return find(key) != nullptr; }
  // The raw value of a key (null when absent), for fields a record reads by hand.
  const Json* find(std::string_view key) const;
  const Json& json() const { return json_; }

 private:
  template <class T>
  T decodeField(std::string_view key, const Json& value) const {
    try {
      return Codec<T>::decode(value);
    } catch (const DecodeError& e) {
      throw DecodeError(where(key) + ": " + e.what());
    }
  }
  std::string where(std::string_view key) const;

  const Json& json_;
  std::string_view record_;
};

// The single key and value of an enumeration-with-payload object. Anything but
// an object with exactly one key is refused with oneKeyError.
std::pair<std::string_view, const Json&> singleKeyObject(const Json& json);

// The case of an enumeration-with-payload object whose readers count only the
// known case names among its keys: other keys are ignored, and anything but an
// object naming exactly one case is refused with oneKeyError. Gives the
// position of the case in `caseNames` and its value.
std::pair<std::size_t, const Json&> singleCaseObject(const Json& json,
                                                     std::span<const std::string_view> caseNames);

// The alternative of `V` at `index`, built by `make(std::type_identity<Alternative>{})`.
// Lets a decoder pick a case by its position among the case names without
// repeating the order of the alternatives.
template <class V, class Make>
V variantAt(std::size_t index, Make&& make) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::optional<V> out;
    static_cast<void>(
        ((index == I ? (out.emplace(std::in_place_index<I>,
                                    make(std::type_identity<std::variant_alternative_t<I, V>>{})),
                        true)
                     : false) ||
         ...));
    if (!out) throw DecodeError("unknown case");
    return std::move(*out);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

// Parses JSON text; malformed text, invalid UTF-8, NaN or infinities fail
// (DecodeError, whose text is valid UTF-8 whatever the input held).
Json parseJson(std::string_view text);
// Compact text (or indented by `indent` spaces) in the order the record wrote
// its keys; always valid UTF-8 (ill-formed sequences in strings become
// U+FFFD). Every JSON text Halvix writes goes through here.
std::string dumpJson(const Json& json, int indent = -1);

template <class T>
T decodeJson(std::string_view text) {
  return fromJson<T>(parseJson(text));
}

template <class T>
std::string encodeJson(const T& value) {
  return dumpJson(toJson(value));
}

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
