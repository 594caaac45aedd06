#pragma once

// Awaiting work that runs on another loop: the task runs on `loop` (a worker
// LoopThread's, say) while the awaiting task waits on its own loop and resumes
// there with the result or the exception. Cancelling the awaiting task
// cancels the remote one too.

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "platform/runtime/task.h"

namespace hx {

namespace detail {

template <class T>
Task<void> settleCompletion(Task<T> task, Completion<T> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done.resolve();
    } else {
      T value = co_await std::move(task);
      done.resolve(std::move(value));
    }
  } catch (...) {
    done.fail(std::current_exception());
  }
}

template <class T>
Task<T> awaitRemote(Completion<T> done, TaskHandle remote) {
  try {
    co_return co_await done;
  } catch (const Cancelled&) {
    remote.cancel();
    throw;
  }
}

}  // namespace detail

// Not a coroutine itself, so the task is handed over at the call; it starts
// from `loop`'s queue. `name` names it in the log should it fail unexpectedly.
template <class T>
Task<T> runOn(EventLoop& loop, Task<T> task, std::string name) {
  Completion<T> done;
  TaskHandle remote = spawn(loop, detail::settleCompletion<T>(std::move(task), done), std::move(name));
  return detail::awaitRemote<T>(std::move(done), std::move(remote));
}

// Runs `fn` on `loop` and waits for it; rethrows what `fn` throws. For a
// thread that is not the loop's: a program's main thread whose model lives
// on a LoopThread, a GUI thread ending its observers, a test.
void runOnAndWait(EventLoop& loop, const std::function<void()>& fn);

}  // namespace hx
