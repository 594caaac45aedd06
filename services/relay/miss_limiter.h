#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/base/time.h"

namespace hx::relay {

// Counts pairing-code look-ups that found nothing, per address and in all,
// in fixed windows; past either bound, look-ups wait for the window's end.
class MissLimiter {
 public:
  MissLimiter(std::size_t perAddress, std::size_t overall, Seconds window);

  // How long `address` must wait before its next look-up, when it must.
  std::optional<Seconds> wait(const std::string& address, MonotonicTime now);
  void miss(const std::string& address, MonotonicTime now);
  // Forgets windows that ended.
  void prune(MonotonicTime now);

 private:
  struct Window {
    MonotonicTime start;
    std::size_t misses = 0;
  };
  Window& current(Window& window, MonotonicTime now) const;
  bool ended(const Window& window, MonotonicTime now) const;

  std::size_t perAddress_;
  std::size_t overall_;
  MonotonicClock::duration window_;
  Window all_;
  std::unordered_map<std::string, Window> byAddress_;
};

}  // namespace hx::relay
