#include "host/codex/rpc/codex_server_version.h"

#include <charconv>
#include <regex>
#include <string>

namespace hx {

std::optional<CodexServerVersion> CodexServerVersion::parse(std::string_view userAgent) {
  if (userAgent.empty()) return std::nullopt;
  static const std::regex pattern(R"((\d+)\.(\d+)\.(\d+))");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(userAgent.begin(), userAgent.end(), match, pattern) || match.size() < 4) {
    return std::nullopt;
  }
  std::int64_t parts[3] = {};
  for (int group = 1; group <= 3; ++group) {
    const auto first = &*match[group].first;
    const auto last = first + match[group].length();
    const auto [end, error] = std::from_chars(first, last, parts[group - 1], 10);
    if (match[group].length() == 0 || error != std::errc() || end != last) return std::nullopt;
  }
  return CodexServerVersion{parts[0], parts[1], parts[2]};
}

}  // namespace hx
