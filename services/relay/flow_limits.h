#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "core/base/time.h"

namespace hx::relay {

// What one connection may send: a byte and a message rate, each with a
// burst. The relay stops reading from a connection for as long as take()
// says, so that TCP holds its sender back and nothing it sent is dropped.
class InboundMeter {
 public:
  InboundMeter(std::size_t bytesPerSecond, std::size_t burstBytes, std::size_t messagesPerSecond,
               std::size_t burstMessages, MonotonicTime now);

  // Counts one message of `bytes` that came in at `now`; how long to wait
  // before reading the next (zero: read on).
  Seconds take(std::size_t bytes, MonotonicTime now);

 private:
  struct Bucket {
    double rate;
    double burst;
    double level;  // may go below zero: the debt a wait pays off
  };
  static void refill(Bucket& bucket, double elapsed);
  static double wait(const Bucket& bucket);

  Bucket bytes_;
  Bucket messages_;
  MonotonicTime last_;
};

// Connections per source: how many are open and how many began in the
// current minute. The table is bounded: past its size, sources it does not
// know yet are turned away until old windows are swept.
class SourceGate {
 public:
  SourceGate(std::size_t maxOpen, std::size_t newPerMinute);

  // A new connection from `source` (a sourcePrefix): false when it is over
  // either bound; true counts it as open until ended().
  bool admit(const std::string& source, MonotonicTime now);
  void ended(const std::string& source);
  // Forgets sources with nothing open whose minute ended.
  void prune(MonotonicTime now);
  std::size_t open(const std::string& source) const;

 private:
  struct Entry {
    std::size_t open = 0;
    MonotonicTime windowStart{};
    std::size_t started = 0;
  };
  std::size_t maxOpen_;
  std::size_t newPerMinute_;
  std::unordered_map<std::string, Entry> sources_;
};

}  // namespace hx::relay
