#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/chat/catalog_records.h"
#include "core/chat/chat_approval.h"
#include "core/chat/chat_history_cursor.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_side_chat_reply.h"
#include "core/chat/chat_slash_action.h"
#include "core/chat/chat_stream_delta.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/chat_turn_trace.h"
#include "core/chat/codex_model_config.h"
#include "core/chat/voice_config.h"
#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"
#include "core/git/git_operation_request.h"
#include "core/git/git_operation_result.h"

namespace hx {

// One fragment of a larger chat packet's JSON bytes ("workspacePart").
struct ChatPacketFragment {
  // The most bytes of one fragment and of one whole inner packet.
  static constexpr std::size_t maxChunkBytes = 24576;
  static constexpr std::size_t maxPacketBytes = 2097152;

  std::int64_t offset = 0;
  std::int64_t total = 0;
  Bytes bytes;

  Json toJson() const;
  static ChatPacketFragment fromJson(const Json& json);
  friend bool operator==(const ChatPacketFragment&, const ChatPacketFragment&) = default;
};

// The one message of project chat, exchanged whole as one JSON object. `kind`
// says what it is (chat_packet_kinds.h) and which of the optional fields it
// fills. Its body can carry secrets (answers to Codex's questions): log only
// logDescription().
struct ChatPacket {
  // The place of one slice of a long line split over several packets.
  struct TextPart {
    // UTF-8 byte offset of this slice within the whole text, and its length.
    std::int64_t byteOffset = 0;
    std::int64_t totalBytes = 0;

    Json toJson() const;
    static TextPart fromJson(const Json& json);
    friend bool operator==(const TextPart&, const TextPart&) = default;
  };

  // A line longer than this many UTF-8 bytes is split into slices of
  // textPartScalars Unicode scalars.
  static constexpr std::size_t textPartThresholdBytes = 24000;
  static constexpr std::size_t textPartScalars = 6000;

  std::string kind;
  // A new random id unless the builder gives one.
  Uuid request = Uuid::random();
  std::optional<Uuid> room;
  std::optional<std::string> project;
  std::optional<std::string> text;
  std::optional<std::vector<ChatChoice>> choices;
  std::optional<std::vector<ChatChoice>> rooms;
  std::optional<std::vector<ChatLine>> lines;
  std::optional<std::int64_t> cursor;
  std::optional<Uuid> call;
  std::optional<std::string> thread;
  std::optional<std::int64_t> exitCode;
  std::optional<std::string> cwd;
  std::optional<VoiceConfigSummary> voiceConfig;
  std::optional<VoiceICECandidatePayload> iceCandidate;
  std::optional<std::vector<CatalogProjectNode>> catalogNodes;
  std::optional<std::vector<std::string>> syncedProjects;
  std::optional<bool> includeAll;
  std::optional<bool> completeSessionCatalog;
  std::optional<std::string> afterTurnID;
  std::optional<std::int64_t> sinceTimestampMs;
  std::optional<std::string> turnID;
  std::optional<Uuid> clientMessageID;
  std::optional<std::string> lastTurnID;
  std::optional<std::int64_t> remoteUpdatedAtMs;
  std::optional<bool> hasMoreHistory;
  std::optional<bool> hasThreadUpdate;
  std::optional<Uuid> syncRequestID;
  std::optional<bool> needsTurnRefresh;
  std::optional<bool> supportsSyncTextParts;
  std::optional<TextPart> syncTextPart;
  std::optional<bool> pagedHistory;
  std::optional<Uuid> historyHeadID;
  std::optional<ChatHistoryCursor> historyCursor;
  std::optional<Uuid> terminalID;
  std::optional<std::vector<Uuid>> terminalIDs;
  std::optional<bool> supportsTerminalWindows;
  std::optional<bool> supportsModelConfig;
  std::optional<CodexModelConfigSummary> modelConfig;
  std::optional<std::string> modelID;
  std::optional<std::string> reasoningEffort;
  std::optional<bool> workspaceTools;
  std::optional<CodexConfigEdit> configEdit;
  std::optional<std::int64_t> configRevision;
  std::optional<GitOperationRequest> gitOperation;
  std::optional<GitOperationResult> gitResult;
  std::optional<ChatApproval> approval;
  std::optional<bool> accepted;
  std::optional<ChatPacketFragment> fragment;
  std::optional<ChatStreamDeltaPayload> streamDelta;
  std::optional<ChatTurnTrace> turnTrace;
  std::optional<std::vector<ChatQueuedSubmissionItem>> queueItems;
  std::optional<ChatQueueActionRequest> queueAction;
  std::optional<ChatThreadLiveSettings> threadSettings;
  std::optional<ChatSlashActionRequest> slashAction;
  std::optional<ChatSideChatReply> sideChat;
  std::optional<std::string> approvalDecision;
  // Answers to an approval's questions, by question id.
  std::optional<std::map<std::string, std::string>> questionAnswers;
  std::optional<bool> supportsLiveStream;
  std::optional<std::string> worktreeBranch;
  std::optional<std::vector<ArchivedThreadSummary>> archivedThreads;

  // The acknowledgement of a reliable packet: "lineAck" with its request and
  // nothing else.
  static ChatPacket lineAck(const ChatPacket& received);
  // That acknowledgement in the one form devices write it,
  // {"kind":"lineAck","request":"<id>"}, and the request read back from
  // exactly that form without decoding a packet (nothing for any other text,
  // which is decoded as every packet is).
  static std::string compactLineAck(const Uuid& request);
  static std::optional<Uuid> compactLineAckRequest(std::string_view text);

  // The packet itself, or, when it holds exactly one line longer than
  // textPartThresholdBytes, one copy per slice of that line's text with
  // `syncTextPart` set and `hasMoreHistory` true on all slices but the last.
  std::vector<ChatPacket> textPartPackets() const;

  // Kind and request only, for logs: the body stays out of them.
  std::string logDescription() const;

  Json toJson() const;
  // "kind" and "request" are required; everything else may be missing or null.
  static ChatPacket fromJson(const Json& json);
  friend bool operator==(const ChatPacket&, const ChatPacket&) = default;
};

}  // namespace hx
