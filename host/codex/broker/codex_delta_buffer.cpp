#include "host/codex/broker/codex_delta_buffer.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace hx {
namespace {

std::size_t plusBytes(std::size_t total, std::size_t bytes) {
  std::size_t next = 0;
  return __builtin_add_overflow(total, bytes, &next) ? std::numeric_limits<std::size_t>::max() : next;
}

}  // namespace

std::size_t CodexDeltaBuffer::KeyHash::operator()(const KeyView& key) const {
  const std::hash<std::string_view> text;
  std::size_t h = text(key.threadID);
  for (const std::size_t part : {text(key.turnID), text(key.itemID), static_cast<std::size_t>(key.target)}) {
    h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

CodexDeltaBuffer::CodexDeltaBuffer(EventLoop& loop, Sink sink) : loop_(loop), sink_(std::move(sink)) {}

CodexDeltaBuffer::~CodexDeltaBuffer() {
  // The timer finds the buffer gone; cancelling also ends its wait at once.
  if (flushTask_) flushTask_->cancel();
}

void CodexDeltaBuffer::add(const std::string& threadID, const std::string& turnID, const std::string& itemID,
                           Target target, std::string_view delta) {
  const KeyView key{threadID, turnID, itemID, target};
  if (lastKey_ == nullptr || !KeyEqual()(*lastKey_, key)) {
    auto it = texts_.find(key);
    if (it == texts_.end()) {
      it = texts_.emplace(Key{threadID, turnID, itemID, target}, std::string()).first;
      order_.push_back(it->first);
    }
    lastKey_ = &it->first;
    lastText_ = &it->second;
  }
  lastText_->append(delta);
  pendingBytes_ = plusBytes(pendingBytes_, delta.size());
  if (pendingBytes_ >= kFlushThreshold) {
    flush(std::nullopt);
    return;
  }
  if (flushTask_) return;
  // One timer per burst, never restarted: a burst leaves at most 60 ms after
  // its first delta.
  flushTask_ = spawn(loop_, "codex delta flush",
                     [weak = std::weak_ptr<CodexDeltaBuffer*>(self_), &loop = loop_]() -> Task<void> {
                       co_await sleepFor(loop, std::chrono::duration_cast<Seconds>(kFlushDelay));
                       if (const auto self = weak.lock()) {
                         CodexDeltaBuffer& buffer = **self;
                         buffer.flushTask_.reset();
                         buffer.flush(std::nullopt);
                       }
                     });
}

void CodexDeltaBuffer::flush(const std::optional<std::string>& threadID) {
  std::vector<Key> keys;
  if (threadID) {
    const auto firstOther = std::stable_partition(order_.begin(), order_.end(),
                                                  [&](const Key& key) { return key.threadID == *threadID; });
    keys.assign(std::make_move_iterator(order_.begin()), std::make_move_iterator(firstOther));
    order_.erase(order_.begin(), firstOther);
  } else {
    stopTimer();
    keys = std::move(order_);
    order_.clear();
    pendingBytes_ = 0;
  }

  lastKey_ = nullptr;
  lastText_ = nullptr;
  const std::uint64_t clearsBefore = clears_;
  for (const Key& key : keys) {
    if (clears_ != clearsBefore) return;
    auto entry = texts_.extract(key);
    if (entry.empty() || entry.mapped().empty()) continue;
    std::string text = std::move(entry.mapped());
    if (threadID) pendingBytes_ -= std::min(pendingBytes_, text.size());
    sink_(key, std::move(text));
  }
}

void CodexDeltaBuffer::clear() {
  ++clears_;
  stopTimer();
  order_.clear();
  texts_.clear();
  lastKey_ = nullptr;
  lastText_ = nullptr;
  pendingBytes_ = 0;
}

void CodexDeltaBuffer::stopTimer() {
  if (flushTask_) flushTask_->cancel();
  flushTask_.reset();
}

}  // namespace hx
