#pragma once

// An event loop on a thread of its own: the serial queue that work which must
// not wait behind the model loop runs on (screen capture, encoding). Work
// reaches it with loop().post(), timers and descriptor watches as on any
// loop; everything it runs runs on that one thread, in order.

#include <string>
#include <thread>

#include "platform/runtime/event_loop.h"

namespace hx {

class LoopThread {
 public:
  // Starts the thread; `name` (at most 15 characters are kept) shows in
  // debuggers and `top -H`.
  explicit LoopThread(std::string name);
  // Stops the loop and joins the thread. Must not be called on the thread
  // itself.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  EventLoop& loop() { return *loop_; }

 private:
  EventLoop* loop_ = nullptr;  // lives on the thread's stack
  std::thread thread_;
};

}  // namespace hx
