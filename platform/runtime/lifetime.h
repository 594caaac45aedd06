#pragma once

// Callbacks that run only while their owner still exists: the way an object
// hands a closure to a timer, a socket or another thread without keeping
// itself alive and without being called after it is gone.
//
//   class RelayTransport {
//     Lifetime lifetime_;  // last member: invalidated before the others go
//     void arm() { timer_ = loop_.runAfter(5s, lifetime_.guard([this] { tick(); })); }
//   };
//
// The check is made where the guarded closure runs. Both the owner's
// destruction and the call must happen on the same thread (the loop's), which
// is how loop-owned objects are used anyway.

#include <memory>
#include <utility>

namespace hx {

class Lifetime {
 public:
  Lifetime() : token_(std::make_shared<char>()) {}
  // A copied or moved-into object has a lifetime of its own.
  Lifetime(const Lifetime&) : Lifetime() {}
  Lifetime& operator=(const Lifetime&) { return *this; }

  // Wraps `fn` so that calling the result does nothing once this Lifetime
  // has ended or was revoked.
  template <class F>
  auto guard(F fn) const {
    return [weak = std::weak_ptr<char>(token_), fn = std::move(fn)](auto&&... args) mutable {
      if (!weak.expired()) fn(std::forward<decltype(args)>(args)...);
    };
  }

  // Skips every closure guarded so far; later guards work again. For an
  // object that starts over (a reconnect) and wants none of the old
  // callbacks.
  void revoke() { token_ = std::make_shared<char>(); }

 private:
  std::shared_ptr<char> token_;
};

// The same for an object owned by shared_ptr: `fn` runs only while `owner`
// lives, and the owner is kept alive for the duration of the call.
template <class T, class F>
auto guard(std::weak_ptr<T> owner, F fn) {
  return [owner = std::move(owner), fn = std::move(fn)](auto&&... args) mutable {
    if (auto alive = owner.lock()) fn(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace hx
