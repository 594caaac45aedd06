#include "core/protocol/session_journal.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

constexpr std::array<std::string_view, 15> keptKeys{
    "role",
    "status",
    "error",
    "mode",
    "path",
    "connection",
    "quality",
    "requestedFPS",
    "qualityStatus",
    "recovering",
    "signalRecovering",
    "captureStatus",
    "screen",
    "accessibility",
    "running",
};

}  // namespace

bool SessionJournal::keeps(std::string_view key) {
  return std::find(keptKeys.begin(), keptKeys.end(), key) != keptKeys.end();
}

SessionJournal::SessionJournal(std::int64_t limit)
    : limit_(std::clamp<std::int64_t>(limit, 1, largestLimit)) {}

bool SessionJournal::record(const std::map<std::string, std::string>& state, WallTime time) {
  std::map<std::string, std::string> kept;
  for (const auto& [key, value] : state) {
    if (keeps(key)) kept.emplace(key, Unicode::prefixOfGraphemes(value, valueCharacters));
  }
  if (kept.empty()) return false;
  if (!entries_.empty() && entries_.back().state == kept) return false;
  entries_.push_back(Entry{time, std::move(kept)});
  if (std::ssize(entries_) > limit_) {
    entries_.erase(entries_.begin(), entries_.end() - limit_);
  }
  return true;
}

Json SessionJournal::Entry::toJson() const {
  return JsonObjectWriter().put("time", time).put("state", state).take();
}

SessionJournal::Entry SessionJournal::Entry::fromJson(const Json& json) {
  JsonObjectReader r(json, "SessionJournal.Entry");
  return Entry{
      .time = r.required<WallTime>("time"),
      .state = r.required<std::map<std::string, std::string>>("state"),
  };
}

}  // namespace hx
