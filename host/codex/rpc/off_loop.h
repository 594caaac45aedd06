#pragma once

// Runs blocking work (file copies, socket probes, /proc scans) on a thread of
// its own and resumes the awaiting task on its loop with the result. The work
// starts at the call; the task only waits for it.

#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/runtime/task.h"

namespace hx {

namespace detail {
template <class R>
Task<R> awaitCompletion(Completion<R> done) {
  co_return co_await done;
}
}  // namespace detail

// Not a coroutine itself: GCC 12 copies a closure passed by value into a
// coroutine frame bitwise, so captured strings and paths would be freed twice.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> offLoop(F work) {
  Completion<R> done;
  std::thread([done, work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        done.resolve();
      } else {
        done.resolve(work());
      }
    } catch (...) {
      done.fail(std::current_exception());
    }
  }).detach();
  return detail::awaitCompletion<R>(std::move(done));
}

}  // namespace hx
