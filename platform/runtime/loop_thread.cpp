#include "platform/runtime/loop_thread.h"

#include <pthread.h>

#include <future>

namespace hx {

LoopThread::LoopThread(std::string name) {
  // The loop is made on the new thread and lives there, so its own
  // bookkeeping (timers, watches) never crosses threads.
  std::promise<EventLoop*> made;
  auto ready = made.get_future();
  thread_ = std::thread([name = std::move(name), &made] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    EventLoop loop;
    made.set_value(&loop);
    loop.run();
  });
  loop_ = ready.get();
}

LoopThread::~LoopThread() {
  loop_->stop();
  thread_.join();
}

}  // namespace hx
