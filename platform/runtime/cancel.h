#pragma once

// One cancellation model for all of Halvix.
//
// A CancelSource cancels; CancelTokens observe. Every spawned task has a
// source (TaskHandle::cancel) and every task it awaits shares its token.
// Cancelling makes the task's current and later waits (sleep, Completion,
// ChildProcess::wait, ...) end by throwing hx::Cancelled, which the task may
// catch to clean up or to carry on ("an interrupted wait is ignored"), or let
// through to end the task quietly. Cancelled is never an error: a detached
// task that ends with it is not reported as failed.
//
// Code that only polls asks `co_await currentCancelToken()` and checks
// cancelled().

#include <functional>
#include <memory>
#include <stop_token>

#include "core/base/error.h"

namespace hx {

class Cancelled : public Error {
 public:
  Cancelled() : Error("Cancelled.") {}
};

class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken() = default;

  bool cancelled() const { return token_.stop_requested(); }
  void throwIfCancelled() const {
    if (cancelled()) throw Cancelled();
  }

  // Calls `fn` once when the token is cancelled, at once if it already is,
  // on the thread that cancels, until the Registration goes. Dropping the
  // Registration waits for a call running on another thread to finish.
  class [[nodiscard]] Registration {
   public:
    Registration() = default;

   private:
    friend class CancelToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit Registration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}
    std::unique_ptr<Callback> callback_;
  };
  Registration onCancel(std::function<void()> fn) const {
    return Registration(std::make_unique<Registration::Callback>(token_, std::move(fn)));
  }

 private:
  friend class CancelSource;
  explicit CancelToken(std::stop_token token) : token_(std::move(token)) {}
  std::stop_token token_;
};

class CancelSource {
 public:
  CancelToken token() const { return CancelToken(source_.get_token()); }
  // Safe from any thread; only the first call has an effect.
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

}  // namespace hx
