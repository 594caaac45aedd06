#include "core/chat/codex_item_reading.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/chat/chat_text.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "core/codec/uuid.h"

namespace hx::codex_items {
namespace {

using Words = std::array<std::string_view, 4>;

constexpr Words kRunning = {"inprogress", "in_progress", "running", "pending"};
constexpr Words kFailed = {"failed", "error", "declined", ""};
constexpr Words kInterrupted = {"interrupted", "cancelled", "canceled", "aborted"};
constexpr Words kCompleted = {"completed", "done", "succeeded", "applied"};

bool among(const Words& words, std::string_view word) {
  return !word.empty() && chat_text::isOneOf(word, words);
}

bool failedExit(std::optional<std::int64_t> exitCode) { return exitCode && *exitCode != 0; }

}  // namespace

std::string typeKey(const Json& item) {
  const std::string* type = LenientReader(item).string({"type"});
  if (type == nullptr) return {};
  return Unicode::lowercased(Unicode::trimWhitespaceAndNewlines(*type));
}

std::string itemID(const Json& item) {
  if (const std::string* id = LenientReader(item).string({"id", "call_id"})) return *id;
  return Uuid::random().toString();
}

ItemTimes itemTimes(const Json& item, std::optional<std::int64_t> startedAtMs,
                    std::optional<std::int64_t> completedAtMs) {
  const LenientReader r(item);
  const auto started =
      int64Value(r.firstPresent({"startedAtMs", "started_at_ms", "createdAt", "created_at"}));
  const auto completed = int64Value(
      r.firstPresent({"completedAtMs", "completed_at_ms", "completedAt", "completed_at"}));
  return ItemTimes{.startedAtMs = started ? started : startedAtMs,
                   .completedAtMs = completed ? completed : completedAtMs};
}

std::optional<std::int64_t> int64Value(const Json* value) { return lenientInt64(value); }

std::vector<std::string> stringList(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_string()) {
    if (!value->get_ref<const std::string&>().empty()) out.push_back(value->get<std::string>());
  } else if (isArrayOfStrings(*value)) {
    for (const Json& entry : *value) {
      if (!entry.get_ref<const std::string&>().empty()) out.push_back(entry.get<std::string>());
    }
  } else if (isArrayOfObjects(*value)) {
    for (const Json& entry : *value) {
      const std::string* text = LenientReader(entry).string({"text", "summary_text"});
      if (text != nullptr && !text->empty()) out.push_back(*text);
    }
  }
  return out;
}

ChatTraceStepStatus stepStatus(const Json* status, std::optional<std::int64_t> exitCode,
                               ChatTraceStepStatus fallback) {
  if (status != nullptr && status->is_string()) {
    const std::string word = Unicode::lowercased(status->get_ref<const std::string&>());
    if (among(kRunning, word)) return ChatTraceStepStatus::running;
    if (among(kFailed, word)) return ChatTraceStepStatus::failed;
    if (among(kInterrupted, word)) return ChatTraceStepStatus::interrupted;
    if (among(kCompleted, word)) {
      return failedExit(exitCode) ? ChatTraceStepStatus::failed : ChatTraceStepStatus::completed;
    }
  }
  if (failedExit(exitCode)) {
    return fallback == ChatTraceStepStatus::running ? ChatTraceStepStatus::running
                                                    : ChatTraceStepStatus::failed;
  }
  return fallback;
}

}  // namespace hx::codex_items
