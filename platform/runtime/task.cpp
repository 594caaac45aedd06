#include "platform/runtime/task.h"

#include "platform/runtime/log.h"
#include "platform/runtime/loop_access.h"

namespace hx {

namespace detail {

struct SpawnState {
  std::string name;
  CancelSource source;
  std::atomic<bool> done{false};
};

namespace {

// The outermost frame of a spawned task: it owns the task, reports how it
// ended and frees itself.
struct Root {
  struct promise_type : PromiseBase {
    std::shared_ptr<SpawnState> state;

    Root get_return_object() { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          LoopAccess::removeRoot(*h.promise().loop, h);
          h.destroy();
        }
        void await_resume() noexcept {}
      };
      return Final{};
    }
    void return_void() {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

const Logger& taskLog() {
  static const Logger log("task");
  return log;
}

Root runRoot(Task<void> task, std::shared_ptr<SpawnState> state) {
  try {
    co_await std::move(task);
  } catch (const Cancelled&) {
    taskLog().debug("task " + state->name + " cancelled");
  } catch (const std::exception& error) {
    taskLog().error("task " + state->name + " failed: " + error.what());
  } catch (...) {
    taskLog().error("task " + state->name + " failed: unknown exception");
  }
  state->done = true;
}

}  // namespace

void blockUntilDone(EventLoop& loop, const TaskHandle& handle) {
  constexpr Seconds kForever(1e9);
  if (!loop.runUntil([&] { return handle.done(); }, kForever)) throw Error("The task did not end.");
}

}  // namespace detail

void SleepAwaiter::await_resume() {
  registration_ = {};
  timer_.cancel();
  if (cancelled_) throw Cancelled();
}

bool SleepAwaiter::suspend(std::coroutine_handle<> h, const CancelToken& token) {
  if (token.cancelled()) {
    cancelled_ = true;
    return false;
  }
  // The timer and the cancellation race; the first to claim resumes.
  claimed_ = std::make_shared<std::atomic<bool>>(false);
  auto fire = [h, claimed = claimed_] {
    if (!claimed->exchange(true)) h.resume();
  };
  timer_ = delay_ ? loop_.runAfter(*delay_, std::move(fire)) : loop_.runAt(deadline_, std::move(fire));
  registration_ = token.onCancel([this, h, claimed = claimed_] {
    if (claimed->exchange(true)) return;
    cancelled_ = true;
    loop_.post([h] { h.resume(); });
  });
  return true;
}

void TaskHandle::cancel() const {
  if (state_) state_->source.cancel();
}

bool TaskHandle::done() const { return !state_ || state_->done.load(); }

TaskHandle spawn(EventLoop& loop, Task<void> task, std::string name) {
  auto state = std::make_shared<detail::SpawnState>();
  state->name = std::move(name);
  auto root = detail::runRoot(std::move(task), state).handle;
  root.promise().loop = &loop;
  root.promise().token = state->source.token();
  root.promise().state = state;
  detail::LoopAccess::addRoot(loop, root);
  loop.post([root] { root.resume(); });
  return TaskHandle(std::move(state));
}

}  // namespace hx
