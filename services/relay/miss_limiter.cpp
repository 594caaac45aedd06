#include "services/relay/miss_limiter.h"

namespace hx::relay {

namespace {
// Addresses tracked at once; past this, new addresses share the overall
// window only, so a flood of addresses cannot grow the table.
constexpr std::size_t kMaxAddresses = 100000;
}  // namespace

MissLimiter::MissLimiter(std::size_t perAddress, std::size_t overall, Seconds window)
    : perAddress_(perAddress),
      overall_(overall),
      window_(std::chrono::duration_cast<MonotonicClock::duration>(window)) {}

bool MissLimiter::ended(const Window& window, MonotonicTime now) const { return now >= window.start + window_; }

MissLimiter::Window& MissLimiter::current(Window& window, MonotonicTime now) const {
  if (ended(window, now)) window = Window{now, 0};
  return window;
}

std::optional<Seconds> MissLimiter::wait(const std::string& address, MonotonicTime now) {
  const auto remaining = [&](const Window& w) { return Seconds(w.start + window_ - now); };
  if (current(all_, now).misses >= overall_) return remaining(all_);
  const auto found = byAddress_.find(address);
  if (found != byAddress_.end() && current(found->second, now).misses >= perAddress_) {
    return remaining(found->second);
  }
  return std::nullopt;
}

void MissLimiter::miss(const std::string& address, MonotonicTime now) {
  current(all_, now).misses += 1;
  auto found = byAddress_.find(address);
  if (found == byAddress_.end()) {
    if (byAddress_.size() >= kMaxAddresses) return;
    found = byAddress_.emplace(address, Window{now, 0}).first;
  }
  current(found->second, now).misses += 1;
}

void MissLimiter::prune(MonotonicTime now) {
  std::erase_if(byAddress_, [&](const auto& entry) { return ended(entry.second, now); });
}

}  // namespace hx::relay
