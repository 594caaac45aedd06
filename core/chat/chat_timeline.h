#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/catalog_records.h"
#include "core/chat/chat_calendar.h"
#include "core/chat/chat_line.h"
#include "core/codec/uuid.h"

namespace hx {

// A video placed among a room's lines by its start.
struct TimelineVideoItem {
  Uuid id;
  WallTime started;
  double duration = 0;  // seconds
  bool completed = false;
  friend bool operator==(const TimelineVideoItem&, const TimelineVideoItem&) = default;
};

// One entry of a room's timeline: a centred capsule (a new day, or a new turn
// of the host), a line, or a video.
struct ChatTimelineEntry {
  struct Capsule {
    std::string id;
    WallTime date;
    std::string text;
    bool isFromHost = false;
    friend bool operator==(const Capsule&, const Capsule&) = default;
  };
  struct Line {
    ChatLine line;
    // The last line of a run that the view draws as one group.
    bool tail = true;
    friend bool operator==(const Line&, const Line&) = default;
  };

  std::variant<Capsule, Line, TimelineVideoItem> value;

  // Depends only on the input, so a rebuild keeps every entry's identity.
  std::string id() const;
  WallTime date() const;
  friend bool operator==(const ChatTimelineEntry&, const ChatTimelineEntry&) = default;
};

struct ChatTimelineBuilder {
  // The room's lines (in room order) and videos as the timeline shows them.
  // `liveTurnID` names the turn still running.
  static std::vector<ChatTimelineEntry> build(std::span<const ChatLine> lines,
                                              std::span<const TimelineVideoItem> videos,
                                              const std::optional<std::string>& liveTurnID,
                                              const ChatCalendar& calendar, WallTime now);
  // "09:05".
  static std::string timeLabel(WallTime date, const ChatCalendar& calendar);
  // "Today", else the locale's abbreviated month, day and weekday.
  static std::string dayLabel(WallTime date, const ChatCalendar& calendar, WallTime now);
  // Gathers the lines of each Codex turn at the place of its first line, and
  // folds every finished turn: its trace segments and commentary become one
  // trace line, followed by the turn's final answers. A live turn (the given
  // one, or one still streaming or with a running trace) stays as it is.
  static std::vector<ChatLine> consolidateTurnLines(std::span<const ChatLine> lines,
                                                    const std::optional<std::string>& liveTurnID);
};

// One row of the session list.
struct SessionRowItem {
  Uuid roomID;
  std::string projectID;
  std::optional<std::string> threadID;
  std::string title;
  std::optional<std::string> previewText;
  bool isDraft = false;
  bool isOutgoing = false;
  std::optional<ChatDeliveryState> delivery;
  WallTime updatedAt;
  bool isPinned = false;
  bool isRunning = false;
  std::optional<std::string> runningStatusText;
  friend bool operator==(const SessionRowItem&, const SessionRowItem&) = default;
};

// One project's section of the session list.
struct ProjectSessionGroup {
  std::string projectID;
  std::string projectName;
  bool isCollapsed = false;
  std::vector<SessionRowItem> sessions;
  bool isPinned = false;
  friend bool operator==(const ProjectSessionGroup&, const ProjectSessionGroup&) = default;
};

// The latest chat of one host, for a list of hosts.
struct HostChatPreview {
  std::string text;
  bool isDraft = false;
  bool isOutgoing = false;
  std::optional<ChatDeliveryState> delivery;
  std::optional<WallTime> date;
  friend bool operator==(const HostChatPreview&, const HostChatPreview&) = default;
};

// The catalog as the user expects it while deletions and renames they asked
// for are not settled yet: deleted threads left out, renamed ones retitled.
// Every node stays, even with no threads left.
std::vector<CatalogProjectNode> applyingPendingThreadEdits(
    std::span<const CatalogProjectNode> nodes, const CachedChatHost& host);

bool containsSelectedRoom(std::span<const Uuid> rooms, const std::optional<Uuid>& selected);

}  // namespace hx
