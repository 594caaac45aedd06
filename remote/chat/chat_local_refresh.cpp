#include "remote/chat/chat_local_refresh.h"

namespace hx {

ChatLocalRefresh::ChatLocalRefresh(EventLoop& loop, Link link)
    : loop_(loop), link_(std::move(link)) {}

ChatLocalRefresh::~ChatLocalRefresh() { stop(); }

void ChatLocalRefresh::start() {
  stop();
  task_ = spawn(loop_, run(self_), "chat local refresh");
}

void ChatLocalRefresh::stop() {
  if (task_) task_->cancel();
  task_.reset();
}

Task<void> ChatLocalRefresh::run(std::weak_ptr<ChatLocalRefresh*> weak) {
  EventLoop& loop = co_await currentLoop();
  for (;;) {
    Seconds interval = kInterval;
    if (const auto self = weak.lock(); self && (*self)->link_.liveStream()) {
      interval = kLiveStreamInterval;
    }
    co_await sleepFor(loop, interval);
    const auto self = weak.lock();
    // Ends for good: only a new in-process connection starts it again.
    if (!self || !(*self)->link_.active()) co_return;
    (*self)->link_.refresh();
  }
}

}  // namespace hx
