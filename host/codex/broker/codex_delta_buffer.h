#pragma once

// Streamed text on its way to the chat host: the deltas of a burst are
// gathered per (thread, turn, item, target) and handed on together, at
// kFlushThreshold bytes, kFlushDelay after the burst's first delta, or when
// asked. What a flushed text means (a thread's stream, a side chat's answer)
// is the sink's business; the buffer knows only the keys, their order and
// the bytes waiting. Confined to one loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chat/chat_stream_delta.h"
#include "platform/runtime/task.h"

namespace hx {

class CodexDeltaBuffer {
 public:
  using Target = ChatStreamDeltaPayload::Target;

  // Buffered text (UTF-8 bytes) that is flushed at once.
  static constexpr std::size_t kFlushThreshold = 1536;
  // How long after its first delta a burst is flushed at the latest.
  static constexpr std::chrono::milliseconds kFlushDelay{60};

  struct Key {
    std::string threadID;
    std::string turnID;
    std::string itemID;
    Target target = Target::finalMessage;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // Receives each flushed key's text, in the order the keys were first
  // buffered; an empty text is never handed on.
  using Sink = std::function<void(const Key& key, std::string text)>;

  CodexDeltaBuffer(EventLoop& loop, Sink sink);
  ~CodexDeltaBuffer();
  CodexDeltaBuffer(const CodexDeltaBuffer&) = delete;
  CodexDeltaBuffer& operator=(const CodexDeltaBuffer&) = delete;

  // Appends to the key's text; reaching kFlushThreshold flushes everything,
  // else the burst's timer is started when none runs (it is never restarted).
  void add(const std::string& threadID, const std::string& turnID, const std::string& itemID, Target target,
           std::string_view delta);
  // Hands on the texts of one thread's keys, or of every key (which also
  // stops the burst's timer). A sink that clears the buffer ends the flush.
  void flush(const std::optional<std::string>& threadID);
  // Drops every text unsent and stops the timer.
  void clear();

  std::size_t pendingBytes() const { return pendingBytes_; }
  const std::vector<Key>& order() const { return order_; }

 private:
  // The same four fields, borrowed: a delta is looked up without copying
  // its ids.
  struct KeyView {
    std::string_view threadID;
    std::string_view turnID;
    std::string_view itemID;
    Target target = Target::finalMessage;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& key) const;
    std::size_t operator()(const Key& key) const {
      return (*this)(KeyView{key.threadID, key.turnID, key.itemID, key.target});
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.target == b.target && a.itemID == b.itemID && a.turnID == b.turnID && a.threadID == b.threadID;
    }
  };

  void stopTimer();

  EventLoop& loop_;
  Sink sink_;
  std::vector<Key> order_;
  std::unordered_map<Key, std::string, KeyHash, KeyEqual> texts_;
  // The entry the last delta went to: a stream's deltas usually follow one
  // another, and then need no look-up. Reset whenever entries are removed.
  const Key* lastKey_ = nullptr;
  std::string* lastText_ = nullptr;
  std::size_t pendingBytes_ = 0;
  std::optional<TaskHandle> flushTask_;
  // Counts clears, so a flush whose sink cleared the buffer ends there.
  std::uint64_t clears_ = 0;
  // The timer's task finds the buffer through this, and nothing once it is
  // gone.
  std::shared_ptr<CodexDeltaBuffer*> self_ = std::make_shared<CodexDeltaBuffer*>(this);
};

}  // namespace hx
