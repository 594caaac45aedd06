#pragma once

// Items handed over on one loop in the order they arrive, possibly followed
// by the failure that ends them, for one reading task at a time.

#include <deque>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/runtime/task.h"

namespace hx {

template <class T>
class ArrivalQueue {
 public:
  void push(T item) {
    if (waiter_) {
      auto waiter = std::move(*waiter_);
      waiter_.reset();
      waiter.resolve(std::move(item));
      return;
    }
    items_.push_back(std::move(item));
  }

  // Only the first failure counts; the reader meets it after the items
  // before it.
  void fail(std::exception_ptr error) {
    if (failure_) return;
    failure_ = std::move(error);
    if (waiter_) {
      auto waiter = std::move(*waiter_);
      waiter_.reset();
      waiter.fail(failure_);
    }
  }

  const std::exception_ptr& failure() const { return failure_; }
  // Hands over the items not read yet.
  std::deque<T> takeItems() { return std::exchange(items_, {}); }

  // The next item, or the failure thrown. Only one task may wait.
  Task<T> next() {
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      co_return item;
    }
    if (failure_) std::rethrow_exception(failure_);
    if (waiter_) throw std::logic_error("ArrivalQueue: only one reader at a time");
    Completion<T> waiter;
    waiter_ = waiter;
    std::optional<T> item;
    try {
      item = co_await waiter;
    } catch (const Cancelled&) {
      waiter_.reset();
      throw;
    }
    co_return std::move(*item);
  }

 private:
  std::deque<T> items_;
  std::exception_ptr failure_;
  std::optional<Completion<T>> waiter_;
};

}  // namespace hx
