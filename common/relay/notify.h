#pragma once

#include <utility>

namespace hx {

// Calls an owner's callback, when set, through a copy: the owner may replace
// or clear it from inside the call without ending the call it is in.
template <class F, class... Args>
void notify(const F& callback, Args&&... args) {
  if (!callback) return;
  const F copy = callback;
  copy(std::forward<Args>(args)...);
}

}  // namespace hx
