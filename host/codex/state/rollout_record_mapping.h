#pragma once

// One line of a Codex rollout file into at most one RolloutTailWatcher event.
// Rollout records are the agent's own log, not the app-server protocol; this
// rebuilds from them what the broker mirrors of a turn it does not follow
// live: that a turn started, its tool calls (as app-server-shaped items) and
// commentary, how it ended, and the settings it ran with. Malformed lines and
// kinds not listed here are passed over without a word.
//
// It keeps the little state that needs: the turn it believes is running and
// the items already reported completed in it, so a tool call logged after its
// completion is not announced as started again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/codec/json_fwd.h"
#include "host/codex/state/rollout_tail_watcher.h"

namespace hx {

class RolloutRecordMapping {
 public:
  using Event = RolloutTailWatcher::Event;

  // One line, without its line feed.
  std::optional<Event> processRecord(std::string_view line);
  // The payload of a "response_item" record (consumed) and the record's
  // "timestamp" when it has one.
  std::optional<Event> processResponseItem(Json& payload, const std::string* timestamp);

  const std::optional<std::string>& currentTurnID() const { return currentTurnID_; }
  const std::unordered_set<std::string>& completedItemIDs() const { return completedItemIDs_; }

 private:
  std::optional<Event> processEvent(Json& payload);
  std::optional<Event> processFunctionCall(Json& payload, std::string turnID, std::string itemID,
                                           std::optional<std::int64_t> at);

  std::optional<std::string> currentTurnID_;
  std::unordered_set<std::string> completedItemIDs_;
};

// Which lines of the end of a rollout file the watcher's start replays: the
// last settings line ("turn_context" or "thread_settings_applied") and, when
// a turn is still running at the end, that turn's first line.
struct RolloutReplayPlan {
  std::optional<std::size_t> settingsLine;
  std::optional<std::size_t> runningTurnLine;
  friend bool operator==(const RolloutReplayPlan&, const RolloutReplayPlan&) = default;
};
RolloutReplayPlan planRolloutReplay(const std::vector<std::string_view>& lines);

// A rollout message's text: its "text" when non-empty, else the "text" (or
// "output_text") of each part of its "content" list, joined by line feeds.
std::string rolloutMessageText(const Json& payload);

// The "text" (else "message") of each entry of a list of objects; entries
// with neither are skipped.
std::vector<std::string> entryTexts(const Json& entries);

}  // namespace hx
