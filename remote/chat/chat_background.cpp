#include "remote/chat/chat_background.h"

namespace hx {

namespace {

// How often the background refresh looks, and how long a connection must
// have been ready with nothing outstanding to count as settled.
constexpr Seconds kRefreshPoll{0.15};
constexpr Seconds kSettledAfter{1.5};

MonotonicTime::duration ticks(Seconds delay) {
  return std::chrono::round<MonotonicTime::duration>(delay);
}

}  // namespace

ChatBackground::ChatBackground(EventLoop& loop, Link link) : loop_(loop), link_(std::move(link)) {}

void ChatBackground::didEnterBackground() {
  inBackground_ = true;
  backgroundedAt_ = loop_.now();
  link_.connectionToBackground();
  link_.flush();
}

void ChatBackground::willSuspendInBackground() {
  link_.suspendConnection();
  link_.flush();
}

void ChatBackground::willEnterForeground() {
  inBackground_ = false;
  backgroundedAt_.reset();
  resumeConnection(link_.connectionToForeground());
  link_.offerInitialSync();
}

void ChatBackground::resumeConnection(bool force) {
  if (link_.local()) {
    if (link_.ready()) link_.refresh();
    return;
  }
  link_.resumeConnection(force);
}

Task<bool> ChatBackground::refreshInBackground(Seconds timeout) {
  if (!link_.prepareRefresh()) co_return false;
  // Looked up again after every wait: the client that holds this may go.
  const std::weak_ptr<ChatBackground*> weak = self_;
  EventLoop& loop = loop_;
  const std::uint64_t generation = generation_;
  resumeConnection(true);
  const MonotonicTime deadline = loop.now() + ticks(timeout);
  std::optional<MonotonicTime> readySince;
  for (;;) {
    {
      // Not held across the wait.
      const auto self = weak.lock();
      if (!self) co_return false;
      ChatBackground& background = **self;
      if (loop.now() >= deadline) break;
      if (background.link_.ready()) {
        if (!readySince) readySince = loop.now();
        const bool arrived = background.generation_ > generation;
        if (background.isSettled(readySince) || (arrived && background.link_.historyIdle())) {
          background.link_.flush();
          co_return true;
        }
      }
    }
    try {
      co_await sleepUntil(loop, loop.now() + ticks(kRefreshPoll));
    } catch (const Cancelled&) {
      break;
    }
  }
  const auto self = weak.lock();
  if (!self) co_return false;
  (*self)->link_.flush();
  co_return (*self)->generation_ > generation;
}

bool ChatBackground::isSettled(std::optional<MonotonicTime> readySince) const {
  if (!readySince) return false;
  return loop_.now() >= *readySince + ticks(kSettledAfter) && link_.historyIdle() &&
         !link_.awaitsCatalog();
}

}  // namespace hx
