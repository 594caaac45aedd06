#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/runtime/task.h"

namespace hx {

// One thread that does a file transfer's disk work (reading what is sent,
// writing what arrives, installing) in the order it was asked for, so the
// loop never waits on the disk. Jobs still queued when it goes are run
// first: a job that owns a staging folder always gets to remove it.
class FileWorker {
 public:
  FileWorker();
  ~FileWorker();
  FileWorker(const FileWorker&) = delete;
  FileWorker& operator=(const FileWorker&) = delete;

  // Safe from any thread.
  void post(std::function<void()> job);

  // Queues `fn` at once; awaiting the completion gives its result (or
  // rethrows its exception) on the awaiting task's loop.
  template <class F>
  Completion<std::invoke_result_t<F&>> run(F fn) {
    using R = std::invoke_result_t<F&>;
    Completion<R> done;
    post([fn = std::move(fn), done]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          done.resolve();
        } else {
          done.resolve(fn());
        }
      } catch (...) {
        done.fail(std::current_exception());
      }
    });
    return done;
  }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hx
