#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace hx {

// Hands the newest of a stream of values from one thread to another, where
// only the newest matters (a model's state for its views): put() replaces
// what waits, and asks for one delivery until the reader takes it, so a busy
// reader never makes the writer wait or queue up old values.
template <class T>
class LatestValueMailbox {
 public:
  // True when the reader must be woken for this value (none was since its
  // last take()).
  bool put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    if (deliveryAsked_) return false;
    deliveryAsked_ = true;
    return true;
  }

  // The newest value, once; nothing when it was taken already.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    deliveryAsked_ = false;
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  bool deliveryAsked_ = false;
};

}  // namespace hx
