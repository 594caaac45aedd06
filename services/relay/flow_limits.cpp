#include "services/relay/flow_limits.h"

#include <algorithm>

namespace hx::relay {

namespace {
constexpr MonotonicClock::duration kMinute = std::chrono::minutes(1);
// Sources tracked at once; the open connections are bounded anyway, so
// this only bounds sources that came and went within one minute.
constexpr std::size_t kMaxSources = 200000;
}  // namespace

InboundMeter::InboundMeter(std::size_t bytesPerSecond, std::size_t burstBytes, std::size_t messagesPerSecond,
                           std::size_t burstMessages, MonotonicTime now)
    : bytes_{double(bytesPerSecond), double(burstBytes), double(burstBytes)},
      messages_{double(messagesPerSecond), double(burstMessages), double(burstMessages)},
      last_(now) {}

void InboundMeter::refill(Bucket& bucket, double elapsed) {
  bucket.level = std::min(bucket.burst, bucket.level + elapsed * bucket.rate);
}

double InboundMeter::wait(const Bucket& bucket) { return bucket.level >= 0 ? 0.0 : -bucket.level / bucket.rate; }

Seconds InboundMeter::take(std::size_t bytes, MonotonicTime now) {
  const double elapsed = std::max(0.0, Seconds(now - last_).count());
  last_ = std::max(last_, now);
  refill(bytes_, elapsed);
  refill(messages_, elapsed);
  bytes_.level -= double(bytes);
  messages_.level -= 1;
  return Seconds(std::max(wait(bytes_), wait(messages_)));
}

SourceGate::SourceGate(std::size_t maxOpen, std::size_t newPerMinute) : maxOpen_(maxOpen), newPerMinute_(newPerMinute) {}

bool SourceGate::admit(const std::string& source, MonotonicTime now) {
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    if (sources_.size() >= kMaxSources) return false;
    found = sources_.emplace(source, Entry{0, now, 0}).first;
  }
  Entry& entry = found->second;
  if (now >= entry.windowStart + kMinute) {
    entry.windowStart = now;
    entry.started = 0;
  }
  if (entry.open >= maxOpen_ || entry.started >= newPerMinute_) {
    if (entry.open == 0 && entry.started == 0) sources_.erase(found);
    return false;
  }
  entry.open += 1;
  entry.started += 1;
  return true;
}

void SourceGate::ended(const std::string& source) {
  const auto found = sources_.find(source);
  if (found != sources_.end() && found->second.open > 0) found->second.open -= 1;
}

void SourceGate::prune(MonotonicTime now) {
  std::erase_if(sources_, [&](const auto& entry) {
    return entry.second.open == 0 && now >= entry.second.windowStart + kMinute;
  });
}

std::size_t SourceGate::open(const std::string& source) const {
  const auto found = sources_.find(source);
  return found == sources_.end() ? 0 : found->second.open;
}

}  // namespace hx::relay
