#include "remote/chatrooms/chat_room_rules.h"

#include <algorithm>
#include <ranges>

#include "core/chat/name_based_id.h"
#include "core/codec/unicode_text.h"

namespace hx::ChatRooms {

namespace {

std::string attachmentLabel(std::string_view kind) {
  if (kind == "photo") return "[Photo]";
  if (kind == "video") return "[Video]";
  return "[File]";
}

// The trimmed text, or none when nothing is left.
std::optional<std::string> trimmedText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Uuid stableRoomID(const std::optional<std::string>& storageHostID, std::string_view project,
                  std::string_view thread) {
  std::string name = "halvix.room.v1:";
  name.append(storageHostID ? std::string_view(*storageHostID) : std::string_view("local"));
  name.append(":").append(project).append(":").append(thread);
  return nameBasedID(name);
}

std::string projectName(std::span<const ChatChoice> projects,
                        const std::optional<std::string>& projectID) {
  if (!projectID) return kDefaultProjectName;
  const auto found = std::ranges::find(projects, *projectID, &ChatChoice::id);
  return found == projects.end() ? std::string(kDefaultProjectName) : found->name;
}

std::optional<std::string> titleSnippet(const std::optional<std::string>& text) {
  const auto trimmed = trimmedText(text);
  if (!trimmed) return std::nullopt;
  return Unicode::prefixOfGraphemes(*trimmed, kTitleSnippetLength);
}

std::optional<std::string> linePreview(const ChatLine* line) {
  if (line == nullptr) return std::nullopt;
  if (line->role == "changes") return "Changes";
  if (!line->attachment) return Unicode::prefixOfGraphemes(line->text, kLinePreviewLength);
  std::string preview = attachmentLabel(line->attachment->kind) + " ";
  if (const auto text = trimmedText(line->text)) {
    preview += *text;
  } else if (!line->attachment->names.empty()) {
    preview += line->attachment->names.front();
  }
  return preview;
}

bool isMatchingAssistantLine(const ChatLine& line, std::string_view turnID,
                             const ChatLine& incoming) {
  if (!line.codexTurnID || *line.codexTurnID != turnID || line.role != "assistant") return false;
  if (line.codexItemID && incoming.codexItemID) return *line.codexItemID == *incoming.codexItemID;
  return line.isStreaming == true;
}

bool approvalBelongsToRoom(const ChatApproval& approval, const Uuid& room) {
  return approval.room && *approval.room == room;
}

std::vector<ChatLine> conversationLines(std::span<const ChatLine> lines) {
  std::vector<ChatLine> kept;
  for (const ChatLine& line : lines) {
    if ((line.role == "user" || line.role == "assistant") && !line.isLocalOnly()) {
      kept.push_back(line);
    }
  }
  return kept;
}

std::vector<CachedRoomSummary> summariesForThread(std::span<const CachedRoomSummary> rooms,
                                                  std::string_view thread) {
  std::vector<CachedRoomSummary> kept;
  for (const CachedRoomSummary& summary : rooms) {
    if (summary.thread && *summary.thread == thread) kept.push_back(summary);
  }
  return kept;
}

std::optional<CachedRoomSummary> firstSummaryForThread(std::span<const CachedRoomSummary> rooms,
                                                       std::string_view thread) {
  const auto found = std::ranges::find_if(
      rooms, [&](const CachedRoomSummary& s) { return s.thread && *s.thread == thread; });
  if (found == rooms.end()) return std::nullopt;
  return *found;
}

std::optional<CatalogSessionSummary> catalogSession(std::span<const CatalogProjectNode> nodes,
                                                    std::string_view thread) {
  for (const CatalogProjectNode& node : nodes) {
    for (const CatalogSessionSummary& session : node.sessions) {
      if (session.threadID == thread) return session;
    }
  }
  return std::nullopt;
}

std::vector<CatalogProjectNode> truncatedCatalogNodes(std::span<const CatalogProjectNode> nodes) {
  std::vector<CatalogProjectNode> kept;
  for (const CatalogProjectNode& node : nodes) {
    if (node.sessions.size() >= kPossiblyTruncatedSessions) kept.push_back(node);
  }
  return kept;
}

CachedRoomSummary summaryPreview(const CachedChatRoom& room) {
  const ChatLine* preview = nullptr;
  // Reverse iterators rather than a view: clang 14 (the fuzz builds) cannot
  // compile libstdc++'s views.
  const auto reached = std::find_if(room.lines.rbegin(), room.lines.rend(),
                                    [](const ChatLine& line) { return !line.isLocalOnly(); });
  if (reached != room.lines.rend()) {
    preview = &*reached;
  } else if (!room.lines.empty()) {
    preview = &room.lines.back();
  }
  CachedRoomSummary summary{.id = room.id,
                            .project = room.project,
                            .title = room.title,
                            .thread = room.thread,
                            .updatedAt = room.updatedAt,
                            .lastText = linePreview(preview),
                            .remoteUpdatedAtMs = room.remoteUpdatedAtMs};
  if (preview != nullptr) {
    summary.lastRole = preview->role;
    if (preview->role == "user") {
      summary.lastDelivery = preview->delivery.value_or(ChatDeliveryState::delivered);
    }
  }
  if (const auto draft = trimmedText(room.draft)) {
    summary.draftPreview = Unicode::prefixOfGraphemes(*draft, kDraftPreviewLength);
  }
  return summary;
}

std::optional<HostChatPreview> hostChatPreview(const std::optional<CachedRoomSummary>& summary) {
  if (!summary) return std::nullopt;
  if (const auto draft = trimmedText(summary->draftPreview)) {
    return HostChatPreview{.text = *draft, .isDraft = true, .date = summary->updatedAt};
  }
  auto text = trimmedText(summary->lastText);
  if (!text) return std::nullopt;
  std::ranges::replace(*text, '\n', ' ');
  const bool outgoing = summary->lastRole == "user";
  return HostChatPreview{
      .text = std::move(*text),
      .isOutgoing = outgoing,
      .delivery = outgoing
                      ? std::optional(summary->lastDelivery.value_or(ChatDeliveryState::delivered))
                      : std::nullopt,
      .date = summary->updatedAt};
}

void bindTurnToUserLine(const std::string& turnID, CachedChatRoom& room,
                        const std::optional<Uuid>& lineID) {
  const bool recorded = !room.clientInitiatedTurnIDs.insert(turnID).second;
  if (recorded && !lineID) return;
  for (auto it = room.lines.rbegin(); it != room.lines.rend(); ++it) {
    ChatLine& line = *it;
    if (line.origin != MessageOrigin::client || line.role != "user") continue;
    if (lineID ? line.id != *lineID : line.codexTurnID.has_value()) continue;
    line.codexTurnID = turnID;
    line.delivery = ChatDeliveryState::delivered;
    return;
  }
}

}  // namespace hx::ChatRooms
