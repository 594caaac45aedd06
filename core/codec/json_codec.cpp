#include "core/codec/json_codec.h"

#include "core/codec/unicode_text.h"

namespace hx {
namespace json_detail {

namespace {
std::string_view typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unknown value";
  }
}
}  // namespace

void wrongType(const Json& json, std::string_view expected) {
  throw DecodeError("expected " + std::string(expected) + ", found " + std::string(typeName(json)));
}

std::int64_t readInt64(const Json& json) {
  if (json.is_number_unsigned()) {
    const auto v = json.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodeError("integer " + std::to_string(v) + " is out of range");
    }
    return static_cast<std::int64_t>(v);
  }
  if (json.is_number_integer()) return json.get<std::int64_t>();
  if (json.is_number_float()) {
    // "3.0" or "3e2" name an integer exactly; "3.5" or 2^63 do not.
    const double d = json.get<double>();
    constexpr double two63 = 9223372036854775808.0;
    if (!std::isfinite(d) || std::trunc(d) != d || d < -two63 || d >= two63) {
      throw DecodeError("expected an integer, found " + dumpJson(json));
    }
    return static_cast<std::int64_t>(d);
  }
  wrongType(json, "an integer");
}

double readDouble(const Json& json) {
  if (json.is_number_float()) return json.get<double>();
  if (json.is_number_unsigned()) return static_cast<double>(json.get<std::uint64_t>());
  if (json.is_number_integer()) return static_cast<double>(json.get<std::int64_t>());
  wrongType(json, "a number");
}

}  // namespace json_detail

JsonObjectReader::JsonObjectReader(const Json& json, std::string_view record)
    : json_(json), record_(record) {
  if (!json.is_object()) {
    // A cut may fall inside a character: the excerpt is cleaned after it.
    throw DecodeError(std::string(record) + ": expected an object, found " +
                      (json.is_null() ? std::string("null") : Unicode::replacingInvalidUtf8(dumpJson(json).substr(0, 40))));
  }
}

const Json* JsonObjectReader::find(std::string_view key) const {
  auto it = json_.find(key);
  if (it == json_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string JsonObjectReader::where(std::string_view key) const {
  return std::string(record_) + "." + std::string(key);
}

std::pair<std::string_view, const Json&> singleKeyObject(const Json& json) {
  if (!json.is_object() || json.size() != 1) throw DecodeError(std::string(oneKeyError));
  auto it = json.begin();
  return {std::string_view(it.key()), it.value()};
}

std::pair<std::size_t, const Json&> singleCaseObject(const Json& json,
                                                     std::span<const std::string_view> caseNames) {
  if (!json.is_object()) throw DecodeError(std::string(oneKeyError));
  const Json* found = nullptr;
  std::size_t index = 0;
  for (auto it = json.begin(); it != json.end(); ++it) {
    for (std::size_t i = 0; i < caseNames.size(); ++i) {
      if (it.key() != caseNames[i]) continue;
      if (found != nullptr) throw DecodeError(std::string(oneKeyError));
      found = &it.value();
      index = i;
    }
  }
  if (found == nullptr) throw DecodeError(std::string(oneKeyError));
  return {index, *found};
}

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // The parser quotes the bytes it last read, which may be the very bytes
    // that are not UTF-8; the text of the error goes into answers and logs.
    throw DecodeError("malformed JSON: " + Unicode::replacingInvalidUtf8(e.what()));
  }
}

std::string dumpJson(const Json& json, int indent) {
  try {
    // Text that is not UTF-8 (a peer's, a program's, a file name) goes out
    // with U+FFFD in place of each ill-formed sequence: what Halvix writes is
    // always valid JSON, and one bad byte never costs a whole message.
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    throw EncodeError(e.what());
  }
}

}  // namespace hx
