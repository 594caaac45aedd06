#pragma once

// What the broker knows of one thread while it follows it: the turns' trace
// segments and streamed text, the items' bookkeeping, the live settings, the
// server-side queue, the client ids this host submitted and its rollout
// watcher, with how its turns' trace segments open, close and merge; and the
// side chats asked beside a thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/chat/chat_queue.h"
#include "core/chat/chat_stream_delta.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/chat_turn_trace.h"
#include "core/codec/uuid.h"
#include "host/codex/state/rollout_tail_watcher.h"

namespace hx {

struct CodexItemMeta {
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::int64_t> startedAtMs;
  friend bool operator==(const CodexItemMeta&, const CodexItemMeta&) = default;
};

// Assistant text streamed so far for one message of a turn.
struct CodexStreamingAssistantEntry {
  std::string itemID;
  std::string text;
  std::int64_t turnSequence = 0;
  bool isCommentary = false;
  friend bool operator==(const CodexStreamingAssistantEntry&, const CodexStreamingAssistantEntry&) = default;
};

// A side chat: a question asked on a separate Codex thread beside its
// parent, keyed by the side thread's id.
struct CodexSideChatState {
  std::string parentThreadID;
  std::string sideThreadID;
  std::string question;
  std::string answer;
  std::optional<ChatTurnTrace> trace;
  std::optional<std::string> activeTurnID;
  bool isStreaming = false;
};

// Everything the broker knows of one thread. Stored once in its registry and
// changed where it is stored: streamed text grows large, so it is never
// copied per change.
struct CodexThreadState {
  // Client ids of submitted messages remembered (a queued message starts in
  // a later turn and must still not be echoed).
  static constexpr std::size_t kSubmittedClientIDLimit = 1024;

  bool subscribed = false;
  std::string ownerKind = "ours";
  std::optional<std::string> cwd;
  std::optional<std::string> activeTurnID;
  // Per turn id:
  std::unordered_map<std::string, ChatTurnTrace> traces;  // the open segment
  std::unordered_map<std::string, std::vector<ChatTurnTrace>> archivedTraces;  // oldest first
  std::unordered_map<std::string, std::int64_t> turnSegmentIndex;
  std::unordered_map<std::string, std::int64_t> turnStartedAtMs;
  std::unordered_map<std::string, std::int64_t> turnNextSequence;
  std::unordered_map<std::string, std::vector<CodexStreamingAssistantEntry>> streamingAssistants;
  std::unordered_map<std::string, std::int64_t> turnDeltaSeq;
  std::unordered_map<std::string, std::int64_t> patchRevisions;
  std::unordered_map<std::string, std::map<std::string, std::string>> filePatches;
  // Per item id:
  std::unordered_map<std::string, std::int64_t> itemSequences;
  std::unordered_map<std::string, ChatStreamDeltaPayload::Target> itemTargets;
  std::unordered_map<std::string, CodexItemMeta> itemMeta;
  // The items and echoed user messages of each turn, forgotten with the
  // turn's traces so that a long thread's state stays flat. Items are a
  // set: every item of a long turn checks whether it is known.
  std::unordered_map<std::string, std::unordered_set<std::string>> turnItemIDs;
  std::unordered_map<std::string, std::vector<std::string>> turnUserMessageKeys;

  ChatThreadLiveSettings settings;
  std::vector<ChatQueuedSubmissionItem> queue;
  std::set<std::string> bridgedClientMessageIDs;  // lower case
  std::optional<Uuid> pendingClientMessageID;
  std::set<Uuid> submittedClientIDs;
  std::deque<Uuid> submittedClientOrder;  // oldest first, for the bound
  std::set<std::string> emittedUserMessageKeys;
  std::unique_ptr<RolloutTailWatcher> watcher;

  CodexThreadState(const std::string& threadID, std::optional<std::string> cwd);

  // Remembers a client id this host submitted, keeping the newest
  // kSubmittedClientIDLimit.
  void rememberSubmittedClientID(const Uuid& clientMessageID);

  // The turn's next sequence number (1 for its first).
  std::int64_t takeNextSequence(const std::string& turnID);
  // The turn's open trace segment, opened (with the turn's next sequence
  // number) when there is none.
  ChatTurnTrace& currentTrace(const std::string& turnID, std::optional<std::int64_t> startedAtMs);
  // Closes the turn's open segment: one with steps is finished, archived and
  // returned; one without is dropped.
  std::optional<ChatTurnTrace> archiveTrace(const std::string& turnID, std::int64_t completedAtMs);
  // Removes the turn's segments (and its per-item bookkeeping) and merges
  // them; none when no segment holds a step.
  std::optional<ChatTurnTrace> finalizeTurnTraces(const std::string& turnID, ChatTraceStepStatus status,
                                                  std::int64_t completedAtMs);
};

}  // namespace hx
