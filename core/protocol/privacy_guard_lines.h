#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hx {

// Cuts the byte stream between the host and its privacy guard into lines
// (one JSON message each, the line feed removed) and bounds what either end
// holds for one line.
//
// The host takes the guard's reports in reads of at most `readSize` bytes and
// gives up once the unfinished rest of a line passes `maxPendingBytes`. The
// guard reads the host's configuration line under the same bound, and each
// later command line under `maxCommandBytes`: a longer line ends its reading.
class PrivacyGuardLineBuffer {
 public:
  static constexpr std::size_t readSize = 4096;
  static constexpr std::size_t maxPendingBytes = 65536;
  static constexpr std::size_t maxCommandBytes = 4095;

  struct Limits {
    // The first line, then every later one.
    std::size_t firstLine = maxPendingBytes;
    std::size_t laterLines = maxPendingBytes;
    // Whether a line that arrived whole must keep to the limit too, or only
    // the rest that waits for its line feed (the host's rule).
    bool checkCompleteLines = false;
  };
  // What the host applies to reports.
  static Limits reportLimits() { return {}; }
  // What the guard applies to its input.
  static Limits commandLimits() { return {maxPendingBytes, maxCommandBytes, true}; }

  explicit PrivacyGuardLineBuffer(Limits limits) : limits_(limits) {}

  struct Taken {
    // The complete lines, in order, up to the first that broke a limit.
    std::vector<std::string> lines;
    // A limit was broken: nothing more is taken, now or later.
    bool overLimit = false;
  };
  Taken append(std::string_view bytes);

  bool overLimit() const { return overLimit_; }
  std::size_t pendingBytes() const { return pending_.size(); }

 private:
  std::size_t currentLimit() const { return linesTaken_ == 0 ? limits_.firstLine : limits_.laterLines; }

  Limits limits_;
  std::string pending_;
  std::size_t linesTaken_ = 0;
  bool overLimit_ = false;
};

}  // namespace hx
