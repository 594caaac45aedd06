#pragma once

// Small, total readers of the loosely typed values Codex writes (app-server
// answers, notification params, rollout records): the same number as an
// integer or a double, an object or the JSON text of one. None of them fails
// or keeps state; a value they cannot read gives nothing. Time as text is
// read by parseISO8601Milliseconds (core/codec/iso8601.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/json_fwd.h"
#include "core/codec/lenient_reader.h"

namespace hx {

// A number as a signed 64-bit integer, a fraction cut toward zero; nothing
// for anything else (strings included), for a missing value, and for a
// double that is not finite or lies outside the 64-bit range.
inline std::optional<std::int64_t> anyInt64Value(const Json* value) { return lenientInt64(value); }

// Any value as text: a string unchanged, an integer in decimal, another
// number in its shortest form (an integral one without fraction), a boolean
// as the number it boxes ("1", "0"), anything else (arrays, objects, null)
// as its compact JSON text. Never fails.
std::string anyStringValue(const Json& value);

// An object as it is; a string holding the JSON text of an object, parsed;
// nothing for anything else (a string that is no JSON or holds another JSON
// type included).
std::optional<Json> jsonObjectDictionary(const Json* value);

// The "id" string of the object under `member` of an answer ("thread" of
// "thread/start" or "thread/fork", "turn" of "turn/start"), as given (empty
// included); nothing when either is missing or of another type.
std::optional<std::string> answeredObjectID(const Json& answer, std::string_view member);

// The files an apply-patch text names on its "*** Update File: ",
// "*** Add File: " and "*** Delete File: " lines (lines split at every line
// break), trimmed of blanks and line breaks, each once, in order of first
// appearance.
std::vector<std::string> extractPatchFilePaths(std::string_view patch);

}  // namespace hx
