#include "core/media/session_traffic_accumulator.h"

#include <cmath>
#include <set>
#include <string_view>

namespace hx {
namespace {

std::uint64_t delta(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : now;
}

}  // namespace

void SessionTrafficAccumulator::observe(const std::vector<TrafficCounter>& counters,
                                        MonotonicTime at) {
  std::set<std::string_view> seen;
  std::vector<const TrafficCounter*> kept;
  for (const TrafficCounter& counter : counters) {
    if (seen.insert(counter.id).second) kept.push_back(&counter);
  }

  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  for (const TrafficCounter* counter : kept) {
    if (auto it = previous_.find(counter->id); it != previous_.end()) {
      sent += delta(counter->sent, it->second.sent);
      received += delta(counter->received, it->second.received);
    } else {
      sent += counter->sent;
      received += counter->received;
    }
  }

  const double elapsed = lastTime_ ? toSeconds(at - *lastTime_) : 0.0;
  if (elapsed > 0) {
    value_.uploadBytesPerSecond = static_cast<double>(sent) / elapsed;
    value_.downloadBytesPerSecond = static_cast<double>(received) / elapsed;
  } else {
    value_.uploadBytesPerSecond = 0;
    value_.downloadBytesPerSecond = 0;
  }
  value_.sent += sent;
  value_.received += received;

  for (const TrafficCounter* counter : kept) previous_.insert_or_assign(counter->id, *counter);
  lastTime_ = at;
}

void SessionTrafficAccumulator::stop() {
  value_.uploadBytesPerSecond = 0;
  value_.downloadBytesPerSecond = 0;
}

}  // namespace hx
