#pragma once

// Halvix's coroutine type and what it awaits.
//
//   Task<int> fetch(EventLoop& loop) {
//     co_await sleepFor(loop, Seconds(0.5));   // on the loop's clock
//     co_return 42;
//   }
//   TaskHandle worker = spawn(loop, "relay connect", [this]() -> Task<void> { ... });
//
// Rules:
//  - A Task starts only when awaited or spawned, and runs on the loop that
//    spawned its outermost task; whatever it awaits resumes it there, whichever
//    thread completed the wait.
//  - An exception leaves the task and is rethrown at the co_await that awaits
//    it; a spawned task's failure is logged with its name, never lost.
//  - Cancellation (cancel.h): TaskHandle::cancel() makes the current and later
//    waits of that task and of every task it awaits throw hx::Cancelled.
//  - A coroutine lambda must not capture by reference what it uses after its
//    first suspension unless the lambda object outlives the task: pass it to
//    spawn(loop, name, lambda), which keeps the lambda alive until the end.
//  - Tasks still suspended when their loop is destroyed are destroyed with it
//    (their locals' destructors run; the code after the wait does not).

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/cancel.h"
#include "platform/runtime/event_loop.h"

namespace hx {

template <class T = void>
class Task;

namespace detail {

// What every coroutine that can await Halvix awaitables carries: where it runs
// and the token that cancels it.
struct PromiseBase {
  EventLoop* loop = nullptr;
  CancelToken token;
};

template <class P>
PromiseBase& promiseOf(std::coroutine_handle<P> h) {
  static_assert(std::derived_from<P, PromiseBase>, "only a Halvix Task can await this");
  return h.promise();
}

template <class T>
class ResultSlot {
 public:
  template <class U>
  void return_value(U&& value) {
    result_.template emplace<1>(std::forward<U>(value));
  }
  void fail(std::exception_ptr error) { result_.template emplace<2>(std::move(error)); }
  T take() {
    if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
    return std::move(std::get<1>(result_));
  }

 private:
  std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class ResultSlot<void> {
 public:
  void return_void() {}
  void fail(std::exception_ptr error) { error_ = std::move(error); }
  void take() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

struct SpawnState;

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase, detail::ResultSlot<T> {
    std::coroutine_handle<> continuation;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          auto next = h.promise().continuation;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Final{};
    }
    void unhandled_exception() { this->fail(std::current_exception()); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  // Starts the task on the awaiting task's loop and token, and gives its
  // result or rethrows its exception.
  auto operator co_await() && noexcept { return Awaiter{handle_}; }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  void reset() {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  struct Awaiter {
    std::coroutine_handle<promise_type> task;
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      const detail::PromiseBase& from = detail::promiseOf(parent);
      auto& promise = task.promise();
      promise.loop = from.loop;
      promise.token = from.token;
      promise.continuation = parent;
      return task;
    }
    T await_resume() { return task.promise().take(); }
  };

  std::coroutine_handle<promise_type> handle_;
};

// Suspends the awaiting task until `deadline` on `loop`'s clock (a deadline
// already reached still lets other work run first); throws Cancelled when the
// task is cancelled before or during the wait.
class [[nodiscard]] SleepAwaiter {
 public:
  SleepAwaiter(EventLoop& loop, MonotonicTime deadline) : loop_(loop), deadline_(deadline) {}
  SleepAwaiter(EventLoop& loop, Seconds delay) : loop_(loop), delay_(delay) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    return suspend(h, detail::promiseOf(h).token);
  }
  void await_resume();

 private:
  bool suspend(std::coroutine_handle<> h, const CancelToken& token);

  EventLoop& loop_;
  MonotonicTime deadline_;
  std::optional<Seconds> delay_;  // counted from the suspension when set
  Timer timer_;
  CancelToken::Registration registration_;
  std::shared_ptr<std::atomic<bool>> claimed_;
  bool cancelled_ = false;
};

inline SleepAwaiter sleepUntil(EventLoop& loop, MonotonicTime deadline) { return SleepAwaiter(loop, deadline); }
inline SleepAwaiter sleepFor(EventLoop& loop, Seconds delay) { return SleepAwaiter(loop, delay); }

namespace detail {
struct CurrentTokenAwaiter {
  CancelToken token;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    token = promiseOf(h).token;
    return false;
  }
  CancelToken await_resume() { return std::move(token); }
};
struct CurrentLoopAwaiter {
  EventLoop* loop = nullptr;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    loop = promiseOf(h).loop;
    return false;
  }
  EventLoop& await_resume() { return *loop; }
};
}  // namespace detail

// The awaiting task's cancellation token and loop, without suspending.
inline detail::CurrentTokenAwaiter currentCancelToken() { return {}; }
inline detail::CurrentLoopAwaiter currentLoop() { return {}; }

// A one-shot result that a callback or another thread provides and one task
// awaits: the bridge from callback APIs to tasks. resolve() and fail() are
// safe from any thread; the first one wins. The awaiting task resumes on its
// own loop; if it is cancelled before it resumes it gets Cancelled and the
// result is dropped, even when the result came first and only the resumption
// was still queued. Copies share the same result.
template <class T = void>
class Completion {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  Completion() : state_(std::make_shared<State>()) {}

  bool resolve(Value value)
    requires(!std::is_void_v<T>)
  {
    return settle(Outcome(std::in_place_index<0>, std::move(value)));
  }
  bool resolve()
    requires std::is_void_v<T>
  {
    return settle(Outcome(std::in_place_index<0>, std::monostate{}));
  }
  bool fail(std::exception_ptr error) { return settle(Outcome(std::in_place_index<1>, std::move(error))); }
  template <class E>
  bool fail(E error) {
    return fail(std::make_exception_ptr(std::move(error)));
  }

  bool settled() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }

  // One task at a time may await it.
  auto operator co_await() const { return Awaiter(state_); }

 private:
  using Outcome = std::variant<Value, std::exception_ptr>;
  struct State {
    std::mutex mutex;
    std::optional<Outcome> outcome;
    std::coroutine_handle<> waiter;
    EventLoop* loop = nullptr;
  };

  struct Awaiter {
    std::shared_ptr<State> state;
    std::coroutine_handle<> self;
    CancelToken token;
    CancelToken::Registration registration;
    bool cancelled = false;

    Awaiter(std::shared_ptr<State> s) : state(std::move(s)) {}
    Awaiter(const Awaiter&) = delete;
    ~Awaiter() {
      std::lock_guard lock(state->mutex);
      if (self && state->waiter == self) state->waiter = {};
    }
    bool await_ready() const {
      std::lock_guard lock(state->mutex);
      return state->outcome.has_value();
    }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      const detail::PromiseBase& promise = detail::promiseOf(h);
      if (promise.token.cancelled()) {
        cancelled = true;
        return false;
      }
      token = promise.token;
      {
        std::lock_guard lock(state->mutex);
        if (state->outcome) return false;
        self = h;
        state->waiter = h;
        state->loop = promise.loop;
      }
      registration = promise.token.onCancel([this] {
        std::coroutine_handle<> waiter;
        EventLoop* loop = nullptr;
        {
          std::lock_guard lock(state->mutex);
          waiter = std::exchange(state->waiter, {});
          loop = state->loop;
        }
        if (!waiter) return;
        cancelled = true;
        loop->post([waiter] { waiter.resume(); });
      });
      return true;
    }
    T await_resume() {
      registration = {};
      // A settle posts the resumption; a cancel between that post and the
      // resumption finds no waiter to wake, so the token is asked again here:
      // the task's owner may already be gone.
      if (cancelled || token.cancelled()) throw Cancelled();
      std::lock_guard lock(state->mutex);
      auto& outcome = *state->outcome;
      if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
      if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(outcome));
    }
  };

  bool settle(Outcome outcome) {
    std::coroutine_handle<> waiter;
    EventLoop* loop = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->outcome) return false;
      state_->outcome.emplace(std::move(outcome));
      waiter = std::exchange(state_->waiter, {});
      loop = state_->loop;
    }
    if (waiter) loop->post([waiter] { waiter.resume(); });
    return true;
  }

  std::shared_ptr<State> state_;
};

// A spawned task seen from outside. Dropping the handle does not cancel the
// task.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Safe from any thread.
  void cancel() const;
  // True once the task has ended, however it ended.
  bool done() const;

 private:
  friend TaskHandle spawn(EventLoop&, Task<void>, std::string);
  explicit TaskHandle(std::shared_ptr<detail::SpawnState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SpawnState> state_;
};

// Runs `task` on `loop`, detached: it starts from the loop's queue (never
// inside this call) and a failure is logged as "task <name> failed: <what>".
// Ending with Cancelled is not a failure.
TaskHandle spawn(EventLoop& loop, Task<void> task, std::string name);

namespace detail {
template <class F>
Task<void> callKeepingAlive(F fn) {
  co_await fn();
}
}  // namespace detail

// The same for a callable that makes the task (typically a coroutine lambda);
// the callable, and so its captures, live until the task ends.
template <class F>
  requires std::is_invocable_r_v<Task<void>, F&>
TaskHandle spawn(EventLoop& loop, std::string name, F fn) {
  return spawn(loop, detail::callKeepingAlive(std::move(fn)), std::move(name));
}

namespace detail {
void blockUntilDone(EventLoop& loop, const TaskHandle& handle);

template <class T>
Task<void> storeInto(Task<T> task, ResultSlot<T>& slot) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      slot.return_value(co_await std::move(task));
    }
  } catch (...) {
    slot.fail(std::current_exception());
  }
}
}  // namespace detail

// Runs the loop on the calling thread until `task` ends and gives its result
// (or rethrows). For tools' main() and real-loop tests; virtual time does not
// move by itself, so a ManualEventLoop test advances time instead.
template <class T>
T blockOn(EventLoop& loop, Task<T> task) {
  detail::ResultSlot<T> slot;
  detail::blockUntilDone(loop, spawn(loop, detail::storeInto(std::move(task), slot), "blockOn"));
  return slot.take();
}

}  // namespace hx
