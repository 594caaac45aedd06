#pragma once

// The chat client's small rules about rooms, free of its state: a room's
// identity and default names, the previews of lines, rooms and computers, a
// handful of filters, and the binding of a Codex turn to the user's line.
// Every count in characters is in user-perceived characters, so that every
// device cuts a text at the same place.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/catalog_records.h"
#include "core/chat/chat_approval.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_timeline.h"
#include "core/codec/uuid.h"

namespace hx::ChatRooms {

inline constexpr const char* kDefaultProjectName = "Chat";
inline constexpr std::size_t kTitleSnippetLength = 60;
inline constexpr std::size_t kLinePreviewLength = 120;
inline constexpr std::size_t kDraftPreviewLength = 80;
// A project listing this many threads may have been cut short by the host.
inline constexpr std::size_t kPossiblyTruncatedSessions = 50;
// The date of a room that has never been updated.
inline constexpr WallTime kDistantPast = WallTime::fromReferenceSeconds(-63114076800.0);

// The room of a Codex thread: the same computer (its storage key, or "local"
// before any), project and thread always give the same UUID.
Uuid stableRoomID(const std::optional<std::string>& storageHostID, std::string_view project,
                  std::string_view thread);
// The name of the first project with that id, even an empty one; "Chat" for
// an absent or unknown id.
std::string projectName(std::span<const ChatChoice> projects,
                        const std::optional<std::string>& projectID);
// The trimmed text's first 60 characters; none for an absent or blank text.
std::optional<std::string> titleSnippet(const std::optional<std::string>& text);

// The room list's one-line preview of a line: "Changes" for a change
// summary, the text's first 120 characters, or a label of the attachment
// ("[Photo]", "[Video]", "[File]") with the trimmed text or the first name.
std::optional<std::string> linePreview(const ChatLine* line);
// Whether `line` is the answer of turn `turnID` that `incoming` updates: the
// same item, or a still streaming answer when either has no item id.
bool isMatchingAssistantLine(const ChatLine& line, std::string_view turnID,
                             const ChatLine& incoming);
bool approvalBelongsToRoom(const ChatApproval& approval, const Uuid& room);
// The user's and the assistant's lines that reached the computer.
std::vector<ChatLine> conversationLines(std::span<const ChatLine> lines);
std::vector<CachedRoomSummary> summariesForThread(std::span<const CachedRoomSummary> rooms,
                                                  std::string_view thread);
std::optional<CachedRoomSummary> firstSummaryForThread(std::span<const CachedRoomSummary> rooms,
                                                       std::string_view thread);
// The thread's session in the first node that lists it.
std::optional<CatalogSessionSummary> catalogSession(std::span<const CatalogProjectNode> nodes,
                                                    std::string_view thread);
// The projects listing 50 threads or more.
std::vector<CatalogProjectNode> truncatedCatalogNodes(std::span<const CatalogProjectNode> nodes);

// A room's entry in the host index: its last line that reached the computer
// (else its last line) as preview, and the trimmed draft's first 80
// characters.
CachedRoomSummary summaryPreview(const CachedChatRoom& room);
// What a list of computers shows of one summary: the draft when there is
// one, else the last message on one line; none without either.
std::optional<HostChatPreview> hostChatPreview(const std::optional<CachedRoomSummary>& summary);

// Records that this client started `turnID` and binds it to a user line of
// this client: the one with `lineID`, or without one the newest that has no
// turn yet. A turn recorded already binds nothing more without a line id.
void bindTurnToUserLine(const std::string& turnID, CachedChatRoom& room,
                        const std::optional<Uuid>& lineID);

}  // namespace hx::ChatRooms
