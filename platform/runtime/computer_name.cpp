#include "platform/runtime/computer_name.h"

#include <unistd.h>

#include <climits>
#include <fstream>

namespace hx {

namespace {

// Undoes the shell quoting machine-info values may carry: one pair of
// surrounding quotes, and backslash escapes inside double quotes or bare.
std::string unquoted(std::string_view value) {
  std::string out;
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return std::string(value.substr(1, value.size() - 2));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> prettyHostName(const std::filesystem::path& machineInfo) {
  std::ifstream in(machineInfo);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    static constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.rfind(key, 0) != 0) continue;
    auto value = unquoted(std::string_view(line).substr(key.size()));
    found = value.empty() ? std::nullopt : std::optional(value);
  }
  return found;
}

std::optional<std::string> computerName() {
  if (auto pretty = prettyHostName("/etc/machine-info")) return pretty;
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace hx
