#pragma once

// What the broker reports, each as one Event through its `onEvent`: turns
// starting and ending, streamed text and traces, final answers, changes,
// queue and settings updates, approvals asked and closed, threads bound,
// started, removed, renamed or changed, side chats' replies, notices and a
// changed catalog. Plain values, compared whole in tests.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chat/chat_approval.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_side_chat_reply.h"
#include "core/chat/chat_stream_delta.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/chat_turn_trace.h"
#include "core/codec/uuid.h"
#include "host/codex/cli/studio_turn_patch.h"

namespace hx {

// The broker names these as its own (HostCodexBroker::TurnStarted, ...).
struct CodexBrokerEvents {
  struct TurnStarted {
    std::string threadID;
    std::string turnID;
    std::optional<Uuid> clientMessageID;
    std::optional<ChatThreadLiveSettings> settings;
    friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
  };
  // A user message this host did not submit (another client's).
  struct UserMessage {
    std::string threadID;
    std::string turnID;
    std::optional<Uuid> clientMessageID;
    std::string text;
    std::vector<std::string> imageNames;
    friend bool operator==(const UserMessage&, const UserMessage&) = default;
  };
  struct StreamDelta {
    std::string threadID;
    ChatStreamDeltaPayload payload;
    friend bool operator==(const StreamDelta&, const StreamDelta&) = default;
  };
  // The whole current state of one trace (a segment, or a finished turn's
  // merged trace).
  struct TraceUpdated {
    std::string threadID;
    ChatTurnTrace trace;
    friend bool operator==(const TraceUpdated&, const TraceUpdated&) = default;
  };
  struct AssistantFinal {
    std::string threadID;
    std::string turnID;
    std::string itemID;
    std::string text;
    std::int64_t turnSequence = 0;
    bool isCommentary = false;
    friend bool operator==(const AssistantFinal&, const AssistantFinal&) = default;
  };
  struct TurnCompleted {
    std::string threadID;
    std::string turnID;
    // Lower case; "completed" when Codex gave none.
    std::string status;
    std::optional<ChatThreadLiveSettings> settings;
    friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
  };
  struct Changes {
    std::string threadID;
    std::string turnID;
    StudioTurnPatch patch;
    friend bool operator==(const Changes&, const Changes&) = default;
  };
  struct QueueUpdated {
    std::string threadID;
    std::vector<ChatQueuedSubmissionItem> items;
    friend bool operator==(const QueueUpdated&, const QueueUpdated&) = default;
  };
  struct SettingsUpdated {
    std::string threadID;
    ChatThreadLiveSettings settings;
    friend bool operator==(const SettingsUpdated&, const SettingsUpdated&) = default;
  };
  struct ApprovalRequested {
    std::string threadID;
    ChatApproval approval;
    friend bool operator==(const ApprovalRequested&, const ApprovalRequested&) = default;
  };
  struct ApprovalClosed {
    std::string threadID;
    Uuid approvalID;
    friend bool operator==(const ApprovalClosed&, const ApprovalClosed&) = default;
  };
  // The chat continues on another Codex thread (after a fork).
  struct ThreadBound {
    std::optional<std::string> oldThreadID;
    std::string newThreadID;
    std::string cwd;
    std::string notice;
    std::optional<ChatThreadLiveSettings> settings;
    friend bool operator==(const ThreadBound&, const ThreadBound&) = default;
  };
  struct SideReply {
    std::string parentThreadID;
    ChatSideChatReply reply;
    friend bool operator==(const SideReply&, const SideReply&) = default;
  };
  struct Notice {
    std::string threadID;
    std::string text;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  struct ThreadStarted {
    std::string threadID;
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    friend bool operator==(const ThreadStarted&, const ThreadStarted&) = default;
  };
  struct ThreadRemoved {
    std::string threadID;
    friend bool operator==(const ThreadRemoved&, const ThreadRemoved&) = default;
  };
  struct ThreadRenamed {
    std::string threadID;
    std::string title;
    friend bool operator==(const ThreadRenamed&, const ThreadRenamed&) = default;
  };
  struct ThreadStatusChanged {
    std::string threadID;
    bool isRunning = false;
    std::vector<std::string> activeFlags;
    friend bool operator==(const ThreadStatusChanged&, const ThreadStatusChanged&) = default;
  };
  struct ThreadHistoryChanged {
    std::string threadID;
    friend bool operator==(const ThreadHistoryChanged&, const ThreadHistoryChanged&) = default;
  };
  struct CatalogChanged {
    friend bool operator==(const CatalogChanged&, const CatalogChanged&) = default;
  };
  using Event = std::variant<TurnStarted, UserMessage, StreamDelta, TraceUpdated, AssistantFinal, TurnCompleted,
                             Changes, QueueUpdated, SettingsUpdated, ApprovalRequested, ApprovalClosed, ThreadBound,
                             SideReply, Notice, ThreadStarted, ThreadRemoved, ThreadRenamed, ThreadStatusChanged,
                             ThreadHistoryChanged, CatalogChanged>;
};

}  // namespace hx
