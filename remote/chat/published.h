#pragma once

#include <functional>
#include <utility>

namespace hx {

// A value the views observe. Reading is free; every assignment and every
// change in place stores the value, runs the property's own observer (when it
// has one) and then the owner's change callback, which the views' bridge
// answers by copying what it shows. Lives on its owner's loop.
template <class T>
class Published {
 public:
  using Callback = std::function<void()>;

  // `changed` is the owner's callback, read at each change (it may be set
  // after construction); `observer` runs after each store, before it.
  Published(const Callback& changed, T initial, Callback observer = {})
      : changed_(changed), observer_(std::move(observer)), value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T value) {
    value_ = std::move(value);
    announce();
  }
  // Changes the value in place (one element of a map or list) and announces it.
  template <class F>
  void modify(F&& edit) {
    std::forward<F>(edit)(value_);
    announce();
  }

 private:
  void announce() {
    if (observer_) observer_();
    if (changed_) changed_();
  }

  const Callback& changed_;
  Callback observer_;
  T value_;
};

}  // namespace hx
