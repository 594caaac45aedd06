#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/event_loop.h"

namespace hx {

// What a connection's reader thread shares with the connection. Closing
// only asks the thread to stop, and a message it is already handling still
// comes after: it goes to the loop only while the connection lives, so
// nothing reaches a loop that is gone once its connections are. The
// connection shuts the link in its destructor.
class ReaderLink {
 public:
  explicit ReaderLink(EventLoop& loop) : loop_(&loop) {}

  void post(EventLoop::Closure fn) {
    std::lock_guard lock(mutex_);
    if (open_) loop_->post(std::move(fn));
  }
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  EventLoop* loop_;
  bool open_ = true;
};

}  // namespace hx
