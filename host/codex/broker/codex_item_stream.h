#pragma once

// A running turn's items and streamed text as the broker's events: steps
// gathered into trace segments that assistant text cuts apart, assistant
// messages with their place in the turn's timeline, echoes of other
// clients' user messages, side-chat progress, and the merge of a finished
// turn's segments. Streamed text is buffered (CodexDeltaBuffer) and reaches
// the thread or side chat it belongs to in batches
// (codex_item_stream_deltas.cpp).
//
// Owns the delta buffer; the threads' and side chats' states are the
// registry's, changed where they are stored. Events and the withdrawal of a
// completed item's approvals go through `Link`. Lives inside the broker, on
// its loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_stream_delta.h"
#include "core/chat/chat_turn_trace.h"
#include "core/chat/codex_item_normalizer.h"
#include "core/codec/json_fwd.h"
#include "host/codex/broker/codex_broker_events.h"
#include "host/codex/broker/codex_delta_buffer.h"
#include "host/codex/broker/codex_thread_registry.h"
#include "platform/runtime/event_loop.h"

namespace hx {

class CodexItemStream {
 public:
  using Target = ChatStreamDeltaPayload::Target;
  using DeltaKey = CodexDeltaBuffer::Key;

  // Positive times up to this are seconds, larger ones milliseconds.
  static constexpr std::int64_t kSecondsLimit = 100'000'000'000;

  struct Link {
    std::function<void(CodexBrokerEvents::Event)> emit;
    // A completed item's pending approvals are withdrawn.
    std::function<void(const std::string& threadID, const std::string& itemID)> closeItemApprovals;
  };

  CodexItemStream(EventLoop& loop, CodexThreadRegistry& threads, Link link);
  CodexItemStream(const CodexItemStream&) = delete;
  CodexItemStream& operator=(const CodexItemStream&) = delete;

  // "item/started": assistant text closes the open segment and takes its
  // sequence number; a step joins the open segment; another client's user
  // message is echoed once.
  void handleItemStarted(const std::string& threadID, const std::string& turnID, const Json& item,
                         std::int64_t startedAtMs);
  // "item/completed": the item's approvals are withdrawn; a message is final
  // (assistantFinal, or the side chat's answer); a step is updated.
  void handleItemCompleted(const std::string& threadID, const std::string& turnID, const Json& item,
                           std::optional<std::int64_t> startedAtMs, std::int64_t completedAtMs);

  // Buffers streamed text per (thread, turn, item, target); flushed at
  // CodexDeltaBuffer::kFlushThreshold bytes or kFlushDelay after the burst
  // began.
  void bufferDelta(const std::string& threadID, const std::string& turnID, const std::string& itemID, Target target,
                   std::string_view delta) {
    deltas_.add(threadID, turnID, itemID, target, delta);
  }
  // One streamDelta (or sideReply) per buffered key: of one thread, or of all.
  void flushDeltas(const std::optional<std::string>& threadID) { deltas_.flush(threadID); }
  // Drops the buffered text without an event.
  void clearDeltas() { deltas_.clear(); }
  std::size_t pendingDeltaBytes() const { return deltas_.pendingBytes(); }
  const std::vector<DeltaKey>& deltaOrder() const { return deltas_.order(); }

  // The side chat's whole reply so far, as one sideReply.
  void emitSideReply(const CodexSideChatState& side);

  // Removes the turn's segments (and its per-item bookkeeping) from the
  // state and merges them; none when no segment holds a step.
  static std::optional<ChatTurnTrace> finalizeTurnTraces(CodexThreadState& state, const std::string& turnID,
                                                         const std::string& status, std::int64_t completedAtMs) {
    return state.finalizeTurnTraces(turnID, turnTraceStatus(status), completedAtMs);
  }
  static ChatTraceStepStatus turnTraceStatus(std::string_view status);
  // A hook step's status: running until its completion, then by `status`
  // (lower case).
  static ChatTraceStepStatus traceStepStatus(bool isCompleted, std::string_view status);
  // Codex's seconds or milliseconds as milliseconds; now for none, 0 or less.
  std::int64_t normalizeTimestampMs(std::optional<std::int64_t> value) const;
  // Now, in milliseconds since 1970, on the loop's calendar clock.
  std::int64_t nowMs() const;

 private:
  void echoUserMessage(const std::string& threadID, const std::string& turnID,
                       const CodexItemNormalizer::UserMessage& message);
  void addSideChatStep(const std::string& threadID, const std::string& turnID, ChatTraceStep step,
                       std::int64_t startedAtMs);
  // The side chat's one trace, opened for the turn when it has none.
  static ChatTurnTrace& sideTrace(CodexSideChatState& side, const std::string& turnID, std::int64_t startedAtMs);
  // Where flushed text goes: to a side chat's reply or the thread's stream.
  void flushSideChatKey(CodexSideChatState& side, const DeltaKey& key, std::string text);
  void flushThreadKey(const DeltaKey& key, std::string text);
  void emit(CodexBrokerEvents::Event event) const { link_.emit(std::move(event)); }

  EventLoop& loop_;
  CodexThreadRegistry& threads_;
  Link link_;
  CodexDeltaBuffer deltas_;
};

}  // namespace hx
