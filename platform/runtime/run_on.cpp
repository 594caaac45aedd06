#include "platform/runtime/run_on.h"

#include <future>

#include "platform/runtime/event_loop.h"

namespace hx {

void runOnAndWait(EventLoop& loop, const std::function<void()>& fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  loop.post([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

}  // namespace hx
