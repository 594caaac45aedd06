#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/event_loop.h"

namespace hx {

// Lets a file thread run a piece of work on the loop and wait for its
// result: an installed transfer's clipboard, chat or listing work, which
// touches loop-owned state. The owner abandons it (on the loop) before it
// stops the file thread, so a file thread never waits for a loop that is
// itself waiting for that thread: the waiting call then throws, and work
// that had not started by then never runs.
class LoopHandoff {
 public:
  explicit LoopHandoff(EventLoop& loop) : loop_(loop), state_(std::make_shared<State>()) {}

  // From a thread other than the loop's. Returns what `work` returned on the
  // loop, or rethrows what it threw; throws `gone` once abandoned.
  template <class R>
  R run(std::function<R()> work, std::exception_ptr gone) {
    auto call = std::make_shared<Call<R>>();
    loop_.post([state = state_, call, work = std::move(work)] {
      if (state->abandoned()) return;
      std::optional<R> result;
      std::exception_ptr error;
      try {
        result.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(state->mutex);
      call->result = std::move(result);
      call->error = error;
      call->done = true;
      state->changed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return call->done || state_->gone; });
    if (!call->done) std::rethrow_exception(gone);
    if (call->error) std::rethrow_exception(call->error);
    return std::move(*call->result);
  }

  // On the loop. Releases every waiting call; later calls fail at once.
  void abandon() {
    std::lock_guard lock(state_->mutex);
    state_->gone = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;
    bool abandoned() {
      std::lock_guard lock(mutex);
      return gone;
    }
  };
  template <class R>
  struct Call {
    bool done = false;
    std::optional<R> result;
    std::exception_ptr error;
  };

  EventLoop& loop_;
  std::shared_ptr<State> state_;
};

}  // namespace hx
