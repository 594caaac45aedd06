#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/time.h"
#include "core/chat/chat_turn_trace.h"
#include "core/chat/message_origin.h"
#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

// Whether the host has acknowledged a line its sender made.
enum class ChatDeliveryState { sending, delivered };

template <>
struct RawValues<ChatDeliveryState> {
  static constexpr std::array table{
      std::pair{ChatDeliveryState::sending, std::string_view("sending")},
      std::pair{ChatDeliveryState::delivered, std::string_view("delivered")},
  };
};

// One selectable project or room in a list.
struct ChatChoice {
  // A room's identifier as UUID text, or a project's identifier.
  std::string id;
  std::string name;

  Json toJson() const;
  static ChatChoice fromJson(const Json& json);
  friend bool operator==(const ChatChoice&, const ChatChoice&) = default;
};

// What a line says about its attached files.
struct ChatAttachmentMeta {
  // "photo", "video" or "file".
  std::string kind;
  std::vector<std::string> names;
  std::int64_t totalBytes = 0;
  // Local copies on the device that holds the line; absent on the host's lines.
  std::optional<std::vector<std::string>> localFiles;
  std::optional<Uuid> transferID;

  Json toJson() const;
  static ChatAttachmentMeta fromJson(const Json& json);
  friend bool operator==(const ChatAttachmentMeta&, const ChatAttachmentMeta&) = default;
};

// One entry of a project-chat conversation.
struct ChatLine {
  Uuid id;
  // "user", "assistant", "system", "call", "trace", "progress" or "changes".
  std::string role;
  std::string text;
  WallTime date;
  std::optional<ChatDeliveryState> delivery;
  std::optional<ChatAttachmentMeta> attachment;
  MessageOrigin origin = MessageOrigin::client;
  std::optional<std::string> codexTurnID;
  std::int64_t turnSequence = 0;
  // Set on an assistant line that only previews a reply still being written.
  std::optional<bool> isReplyPreview;
  std::optional<std::int64_t> changeRevision;
  std::optional<std::string> codexItemID;
  std::optional<bool> isStreaming;
  std::optional<bool> isCommentary;
  std::optional<ChatTurnTrace> turnTrace;

  bool isLocalOnly() const { return origin == MessageOrigin::localOnly; }
  // True makes the line local-only; false makes it a client line.
  void setLocalOnly(bool localOnly) {
    origin = localOnly ? MessageOrigin::localOnly : MessageOrigin::client;
  }

  // The identifier that host and client compute alike for a line of a Codex
  // turn, so the line replaces rather than duplicates on merge: a name-based
  // (version 5 layout) UUID from SHA-256 of the four values.
  static Uuid stableID(std::string_view threadID, std::string_view turnID, std::int64_t segment,
                       std::string_view role);

  Json toJson() const;
  // A missing id reads as a new random one, a missing date as now.
  static ChatLine fromJson(const Json& json);
  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

// Queries over the lines of a room; each stops at the first match.
bool hasAssistantLine(std::span<const ChatLine> lines);
bool hasTraceLine(std::span<const ChatLine> lines, std::string_view turnID);
// An assistant line of the turn that is no reply preview.
bool hasFinalAssistantLine(std::span<const ChatLine> lines, std::string_view turnID);
// Any trace line, or any line of a Codex turn.
bool hasCodexTurnContent(std::span<const ChatLine> lines);

}  // namespace hx
