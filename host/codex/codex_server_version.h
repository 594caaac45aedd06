#pragma once

// The version of a Codex app-server, read from its "userAgent"; features are
// used only from the version that has them on.

#include <compare>
#include <cstdint>

namespace hx {

struct CodexServerVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  // Major first, then minor, then patch.
  friend auto operator<=>(const CodexServerVersion&, const CodexServerVersion&) = default;
  friend bool operator==(const CodexServerVersion&, const CodexServerVersion&) = default;
};

}  // namespace hx
