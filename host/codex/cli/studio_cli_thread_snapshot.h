#pragma once

// The host's own form of a Codex thread's history, made from the thread
// object (with its turns and items) that the app-server returns: roles,
// order, sequence numbers, times, text cuts and the grouping of tool activity
// into turn traces. One parser serves the room opening, the history sync and
// pages of devices, the broker's thread history and the voice call's recent
// context. Nothing here fails: unusable values are dropped or fall back.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat/chat_history_cursor.h"
#include "core/chat/chat_turn_trace.h"
#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"
#include "host/codex/cli/studio_turn_patch.h"

namespace hx {

struct StudioCLIThreadSnapshot {
  struct LineItem {
    // "user", "assistant", "trace" or "changes".
    std::string role;
    // For "trace" the trace's summary title, for "changes" the diff text.
    std::string text;
    std::int64_t timestampMs = 0;
    // Order within the turn: user text 0, image-only user lines -1, -2, …;
    // assistant and trace lines share one counter from 1; changes 0.
    std::int64_t sequence = 0;
    std::optional<Uuid> clientID;
    std::vector<std::string> imageNames;
    std::optional<std::int64_t> changeRevision;
    std::optional<std::string> codexItemID;
    bool isCommentary = false;
    std::optional<ChatTurnTrace> turnTrace;

    // The line's id on devices: the client id, else the deterministic id of
    // (thread, turn, segment, role) where a trace line's segment is its
    // trace's segment index and every other line's its sequence.
    Uuid stableID(std::string_view threadID, std::string_view turnID) const;
    friend bool operator==(const LineItem&, const LineItem&) = default;
  };

  struct Turn {
    std::string id;
    std::int64_t startedAtMs = 0;
    std::int64_t completedAtMs = 0;
    // "completed", "failed" or "interrupted" once the turn has ended.
    std::optional<std::string> finishedStatus;
    std::vector<LineItem> items;
    // The last trace built for the turn.
    std::optional<ChatTurnTrace> trace;

    // (role, text) of the items in order: the voice call's recent messages.
    std::vector<std::pair<std::string, std::string>> roleTexts() const;
    friend bool operator==(const Turn&, const Turn&) = default;
  };

  // What the parser looks up outside the thread object. Empty functions
  // give nothing (and the clock 0).
  struct Sources {
    // The thread's update time in Codex's state database.
    std::function<std::optional<std::int64_t>(std::string_view threadID)> threadUpdatedAtMs;
    // The stored change patch of a turn.
    std::function<std::optional<StudioTurnPatch>(std::string_view threadID, std::string_view turnID)>
        turnPatch;
    // Wall-clock milliseconds since 1970.
    std::function<std::int64_t()> nowMs;
  };

  // Collapsed white space, at most 60 characters.
  std::optional<std::string> title;
  // Never 0 or negative.
  std::optional<std::int64_t> updatedAtMs;
  // Oldest first.
  std::vector<Turn> turns;
  // Where the next older history page starts (pages only).
  std::optional<ChatHistoryCursor> historyCursor;

  // The roleTexts of every turn, turn after turn.
  std::vector<std::pair<std::string, std::string>> roleTexts() const;

  // `fullHistory` keeps commentary, tool activity (as trace lines) and whole
  // texts; without it only user and final assistant texts remain, voice tags
  // stripped and cut to 12,000 characters. `includeChanges` adds a turn's
  // "changes" line from its stored patch, else from its file-change items.
  static StudioCLIThreadSnapshot parse(const Json& thread, std::string_view threadID, bool fullHistory,
                                       bool includeChanges, const Sources& sources);

  friend bool operator==(const StudioCLIThreadSnapshot&, const StudioCLIThreadSnapshot&) = default;
};

// The rules the parser applies to single values, shared with the history
// readers and the delivery paths.
namespace StudioThreadItems {

// Lines per history page.
inline constexpr int kHistoryPageSize = 20;
// Size above which a trace's steps are compacted: UTF-8 bytes of titles and
// details plus 64 per step.
inline constexpr std::int64_t kTraceBudgetBytes = 26624;
// Longest stored detail of one read-back trace step.
inline constexpr std::size_t kStepDetailBytes = 3072;
// Longest text kept without full history (characters).
inline constexpr std::size_t kShortTextCharacters = 12000;

// Any JSON time in milliseconds since 1970: numbers above 10^11 are
// milliseconds, smaller ones seconds; numeric strings likewise; other strings
// as an Internet date-time. Zero, negative, non-finite, boolean, and values
// that do not fit 64 bits give nothing.
std::optional<std::int64_t> timestampMs(const Json* value);
// The time under the first of `keys` present in `object` (a present key with
// an unusable value gives nothing; later keys are not consulted).
std::optional<std::int64_t> timestampMs(const Json& object, std::span<const std::string_view> keys);
// "completed", "failed" or "interrupted" with a usable completion time.
std::optional<std::string> finishedStatus(const Json& turn);
// The content objects of type "text", in order.
std::vector<Json> textContentParts(const Json& content);
// Entries whose zero-based position is in `positions`, with the position.
template <class T>
std::vector<std::pair<std::size_t, T>> entriesAtPositions(const std::vector<T>& entries,
                                                          const std::set<std::size_t>& positions) {
  std::vector<std::pair<std::size_t, T>> result;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (positions.contains(i)) result.emplace_back(i, entries[i]);
  return result;
}
// A user text as shown: trimmed; nothing for an empty text and for the voice
// path's transcript-tail markers; only the request of a voice delegation.
std::optional<std::string> visibleUserText(std::string_view text);
// Trimmed, without one leading voice-model tag such as "[STATUS]".
std::string strippingVoiceTag(std::string_view text);
// Within the trace budget: long details of earlier steps cut to 240
// characters; of 49 steps or more only the first 12 and last 36.
std::vector<ChatTraceStep> compactedTraceSteps(std::vector<ChatTraceStep> steps);
// Unified diff text of a turn's completed file changes, cut for preview.
std::string fileChangePatchText(const Json& items);
// When a thread started: its creation time, else the first turn's start
// minus 1 s, else the update time minus 5 s per turn, else now minus that.
std::int64_t estimatedThreadStartMs(std::optional<std::int64_t> createdAtMs,
                                    std::optional<std::int64_t> firstTurnStartMs,
                                    std::optional<std::int64_t> updatedAtMs, std::size_t turnCount,
                                    std::int64_t nowMs);

// Cuts history pages of at most kHistoryPageSize lines out of turns that
// arrive newest first, possibly over several server pages: it seeks the
// cursor's line, takes lines from there and names the next one in a new
// cursor when the page is full; with a head line and after-turn id (and no
// cursor) it stops after the after-turn that holds the head line.
class HistoryPageWalk {
 public:
  HistoryPageWalk(std::string threadID, std::optional<ChatHistoryCursor> cursor,
                  std::optional<Uuid> headLineID, std::optional<std::string> afterTurnID);

  // Walks `turns` (oldest first, as parsed) from the newest; `batch` is the
  // server page cursor they were fetched with.
  void walk(const std::vector<StudioCLIThreadSnapshot::Turn>& turns, const std::optional<std::string>& batch);
  bool ended() const { return ended_; }
  bool seeking() const { return seeking_; }
  // The page's turns, oldest first, and the next page's cursor.
  std::vector<StudioCLIThreadSnapshot::Turn>& turns() { return turns_; }
  const std::optional<ChatHistoryCursor>& nextCursor() const { return next_; }

 private:
  std::string threadID_;
  std::optional<ChatHistoryCursor> cursor_;
  std::optional<Uuid> headLineID_;
  std::optional<std::string> afterTurnID_;
  int budget_ = kHistoryPageSize;
  bool seeking_ = false;
  bool ended_ = false;
  std::vector<StudioCLIThreadSnapshot::Turn> turns_;
  std::optional<ChatHistoryCursor> next_;
};

// One page out of a whole snapshot; nothing when the cursor's line is not in
// it.
std::optional<StudioCLIThreadSnapshot> buildHistoryPage(const StudioCLIThreadSnapshot& snapshot,
                                                        std::string_view threadID,
                                                        const std::optional<ChatHistoryCursor>& cursor,
                                                        const std::optional<Uuid>& headLineID,
                                                        const std::optional<std::string>& afterTurnID);

}  // namespace StudioThreadItems

}  // namespace hx
