#pragma once

// How Codex thread items are read. The app-server writes the same item types
// in camelCase and snake_case, with older alternative keys and loosely typed
// values, so nothing here fails: a missing or mistyped value takes a default.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/chat_trace_step.h"
#include "core/codec/json_fwd.h"

namespace hx::codex_items {

// The item's type, trimmed and lower-cased ("commandExecution" ->
// "commandexecution"; snake_case names stay as they are); empty without one.
std::string typeKey(const Json& item);

// The string at "id", else at "call_id" (an empty string counts), else a new
// random UUID text.
std::string itemID(const Json& item);

struct ItemTimes {
  std::optional<std::int64_t> startedAtMs;
  std::optional<std::int64_t> completedAtMs;
  friend bool operator==(const ItemTimes&, const ItemTimes&) = default;
};

// The item's start and completion in milliseconds, taken as they stand from
// the first present of their keys; the given defaults when that key's value
// is no number.
ItemTimes itemTimes(const Json& item, std::optional<std::int64_t> startedAtMs,
                    std::optional<std::int64_t> completedAtMs);

// A number as a 64-bit integer, a fraction truncated toward zero; nothing for
// anything else (and for a missing value).
std::optional<std::int64_t> int64Value(const Json* value);

// The non-empty texts of a string, an array of strings, or an array of
// objects (their "text", else "summary_text"); empty for anything else.
std::vector<std::string> stringList(const Json* value);

// The step status of an item's status word (the value at "status"); an exit
// code other than 0 turns a completed word into failed, and decides between
// running and failed when the word says nothing.
ChatTraceStepStatus stepStatus(const Json* status, std::optional<std::int64_t> exitCode,
                               ChatTraceStepStatus fallback);

}  // namespace hx::codex_items
