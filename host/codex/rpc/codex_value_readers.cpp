#include "host/codex/rpc/codex_value_readers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/codec/unicode_text.h"

namespace hx {
namespace {

constexpr std::array<std::string_view, 3> kPatchFilePrefixes = {
    "*** Update File: ", "*** Add File: ", "*** Delete File: "};

// The byte length of the line break at `at` (line feed, carriage return,
// vertical tab, form feed, U+0085, U+2028, U+2029), or 0.
std::size_t lineBreakAt(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  switch (rest.front()) {
    case '\n':
    case '\r':
    case '\v':
    case '\f':
      return 1;
    case '\xC2':
      return rest.starts_with("\xC2\x85") ? 2 : 0;
    case '\xE2':
      return rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9") ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace

std::string anyStringValue(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // An integral double reads as the integer it is ("3", not "3.0").
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15) {
      return std::to_string(static_cast<std::int64_t>(number));
    }
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> jsonObjectDictionary(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_object()) return *value;
  if (!value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::optional<std::string> answeredObjectID(const Json& answer, std::string_view member) {
  const Json* object = LenientReader(answer).object({member});
  const std::string* id = object != nullptr ? LenientReader(*object).string({"id"}) : nullptr;
  if (id == nullptr) return std::nullopt;
  return *id;
}

std::vector<std::string> extractPatchFilePaths(std::string_view patch) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= patch.size(); ++at) {
    const std::size_t breakLength = at < patch.size() ? lineBreakAt(patch, at) : 1;
    if (breakLength == 0) continue;
    const std::string_view line = patch.substr(start, at - start);
    at += breakLength - 1;
    start = at + 1;
    for (std::string_view prefix : kPatchFilePrefixes) {
      if (line.substr(0, prefix.size()) != prefix) continue;
      const std::string_view path = Unicode::trimWhitespaceAndNewlines(line.substr(prefix.size()));
      if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) {
        paths.emplace_back(path);
      }
      break;
    }
  }
  return paths;
}

}  // namespace hx
