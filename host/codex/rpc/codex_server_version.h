#pragma once

// The version of a Codex app-server, read from its "userAgent"; features are
// used only from the version that has them on.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hx {

struct CodexServerVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  // The first "N.N.N" in the text ("codex_cli_rs/0.169.0 (Linux ...)" ->
  // 0.169.0); nothing without one, or when a number passes 64 bits.
  static std::optional<CodexServerVersion> parse(std::string_view userAgent);

  // Major first, then minor, then patch.
  friend auto operator<=>(const CodexServerVersion&, const CodexServerVersion&) = default;
  friend bool operator==(const CodexServerVersion&, const CodexServerVersion&) = default;
};

}  // namespace hx
