#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "platform/runtime/task.h"

namespace hx {

// Callers waiting, each with its own time-out, for one event (a file channel
// opening, a signalling answer); released or failed all together. Each waiter
// is resumed exactly once: by the release, the failure, its time-out or its
// task's cancellation, whichever takes it out of the table first.
// Used on the loop's thread only.
class FileChannelWaiters {
 public:
  explicit FileChannelWaiters(EventLoop& loop);
  // Waiters still pending end with Cancelled.
  ~FileChannelWaiters();
  FileChannelWaiters(const FileChannelWaiters&) = delete;
  FileChannelWaiters& operator=(const FileChannelWaiters&) = delete;

  // Returns when released; throws what failAll() was given, a
  // ConnectionFault::unavailable(timeoutMessage) once `timeout` has passed, or
  // Cancelled when the waiting task is cancelled (at once if it already is).
  Task<void> wait(Seconds timeout, std::string timeoutMessage);

  void resumeAll();
  void failAll(std::exception_ptr error);
  template <class E>
  void failAll(E error) {
    failAll(std::make_exception_ptr(std::move(error)));
  }

  std::size_t pendingCount() const { return pending_->size(); }

 private:
  using Table = std::unordered_map<Uuid, Completion<void>>;

  EventLoop& loop_;
  // Shared with the waiting tasks and their timers, which may outlive this.
  std::shared_ptr<Table> pending_ = std::make_shared<Table>();
};

}  // namespace hx
