#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/codec/json_fwd.h"

namespace hx {

// A bounded diary of how a desktop session's state changed, kept by the
// viewer for diagnostics. Only a fixed set of known keys is kept, long values
// are shortened, a snapshot that repeats the previous one is skipped and the
// oldest entries beyond the limit are forgotten, so a chatty caller cannot
// grow it without bound.
class SessionJournal {
 public:
  static constexpr std::int64_t largestLimit = 256;
  static constexpr std::size_t valueCharacters = 256;

  struct Entry {
    WallTime time;
    std::map<std::string, std::string> state;

    Json toJson() const;
    static Entry fromJson(const Json& json);
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The limit is held between 1 and 256.
  explicit SessionJournal(std::int64_t limit);

  // Keeps the known keys of `state` at `time`; false when nothing known remains
  // or it equals the last entry. Times are kept as given, in order of arrival.
  bool record(const std::map<std::string, std::string>& state, WallTime time);

  const std::vector<Entry>& entries() const { return entries_; }

  // Whether the journal keeps a key (exact, case-sensitive comparison).
  static bool keeps(std::string_view key);

 private:
  std::vector<Entry> entries_;
  std::int64_t limit_;
};

}  // namespace hx
