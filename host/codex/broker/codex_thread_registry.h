#pragma once

// The threads the broker follows, by id in the order they became known, and
// the side chats asked beside them, by side thread id; with what rooms ask
// of them: the running threads, a thread's live settings, its queue as
// devices see it and its running turn.
//
// Owns the states and the rollout watchers they hold: clearing the registry
// stops those. Confined to the broker's loop.

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/chat/chat_queue.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/chat/chat_turn_trace.h"
#include "host/codex/broker/codex_thread_state.h"
#include "host/codex/broker/insertion_ordered_map.h"

namespace hx {

class CodexThreadRegistry {
 public:
  using Threads = InsertionOrderedMap<std::string, CodexThreadState>;
  using SideChats = std::unordered_map<std::string, CodexSideChatState>;

  // What a room that opens shows of a running turn.
  struct ActiveTurnSnapshot {
    std::string turnID;
    std::vector<ChatTurnTrace> traces;  // archived segments, then the open one
    std::vector<CodexStreamingAssistantEntry> assistantMessages;
  };

  CodexThreadRegistry() = default;
  CodexThreadRegistry(const CodexThreadRegistry&) = delete;
  CodexThreadRegistry& operator=(const CodexThreadRegistry&) = delete;

  // The stored state of the thread; an unknown thread is registered with a
  // fresh state. A cwd is written only where none is known.
  CodexThreadState& state(const std::string& threadID, const std::optional<std::string>& cwd = std::nullopt);
  CodexThreadState* find(const std::string& threadID) { return threads_.find(threadID); }
  const CodexThreadState* find(const std::string& threadID) const { return threads_.find(threadID); }
  bool contains(const std::string& threadID) const { return threads_.contains(threadID); }
  // Forgets the thread as it is; its watcher is the caller's to stop first.
  void erase(const std::string& threadID) { threads_.erase(threadID); }
  Threads::iterator begin() { return threads_.begin(); }
  Threads::iterator end() { return threads_.end(); }
  Threads::const_iterator begin() const { return threads_.begin(); }
  Threads::const_iterator end() const { return threads_.end(); }
  const Threads& all() const { return threads_; }

  SideChats& sideChats() { return sideChats_; }
  const SideChats& sideChats() const { return sideChats_; }
  bool isSideChat(const std::string& threadID) const { return sideChats_.contains(threadID); }

  std::set<std::string> runningThreadIDs() const;
  std::optional<ChatThreadLiveSettings> liveSettings(const std::string& threadID) const;
  // The queue without the submissions handed to the desktop app.
  std::vector<ChatQueuedSubmissionItem> visibleQueue(const std::string& threadID) const;
  std::optional<ActiveTurnSnapshot> activeTurnSnapshot(const std::string& threadID) const;

  // Stops every thread's watcher, then forgets every thread and side chat.
  void clear();

 private:
  Threads threads_;
  SideChats sideChats_;
};

}  // namespace hx
