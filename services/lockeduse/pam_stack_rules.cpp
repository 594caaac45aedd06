#include "services/lockeduse/pam_stack_rules.h"

#include <array>
#include <optional>
#include <vector>

#include "core/protocol/connection_fault.h"

namespace hx::PamStackRules {
namespace {

// The logical lines of a PAM file: comments cut, a trailing backslash
// joining the next line, blank lines left out.
std::vector<std::string> logicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line(text.substr(start, end - start));
    start = end + 1;
    const bool continued = !line.empty() && line.back() == '\\';
    if (continued) line.pop_back();
    current += line;
    if (continued && start <= text.size()) {
      current += ' ';
      continue;
    }
    if (const auto hash = current.find('#'); hash != std::string::npos) current.erase(hash);
    if (current.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(current);
    current.clear();
  }
  return lines;
}

// The tokens of one line; a bracketed control ("[success=ok default=bad]")
// stays one token. Nothing for an unclosed bracket.
std::optional<std::vector<std::string>> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    std::size_t end = i;
    if (line[i] == '[') {
      end = line.find(']', i);
      if (end == std::string::npos) return std::nullopt;
      ++end;
    } else {
      while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    }
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

bool isType(std::string_view token) {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  return token == "auth" || token == "account" || token == "password" || token == "session";
}

bool isControl(std::string_view token) {
  constexpr std::array<std::string_view, 6> keywords{"required", "requisite", "sufficient",
                                                     "optional", "include",   "substack"};
  if (token.size() >= 2 && token.front() == '[' && token.back() == ']') return true;
  for (const auto keyword : keywords) {
    if (token == keyword) return true;
  }
  return false;
}

bool lineParses(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  if (words[0] == "@include") return words.size() == 2;
  return words.size() >= 3 && isType(words[0]) && isControl(words[1]);
}

bool namesOurs(std::string_view word) {
  if (word == remote || word == fallback) return true;
  const auto slash = word.rfind('/');
  return (slash == std::string_view::npos ? word : word.substr(slash + 1)) == moduleName;
}

}  // namespace

std::string remoteRule(const std::string& module, const std::string& arguments) {
  return "# Written by Halvix: a remote unlock granted by the locked-use service.\n"
         "auth sufficient " + module + (arguments.empty() ? "" : " " + arguments) + "\n";
}

std::string wrapper() {
  return "# Written by Halvix: a remote unlock first, then this service's own rules,\n"
         "# kept verbatim in " + std::string(fallback) + ".\n"
         "@include " + std::string(remote) + "\n"
         "@include " + std::string(fallback) + "\n";
}

bool parses(std::string_view text) {
  for (const std::string& line : logicalLines(text)) {
    const auto words = tokens(line);
    if (!words || !lineParses(*words)) return false;
  }
  return true;
}

bool containsOwnRule(std::string_view text) {
  for (const std::string& line : logicalLines(text)) {
    const auto words = tokens(line);
    if (!words) continue;
    for (const std::string& word : *words) {
      if (namesOurs(word)) return true;
    }
  }
  return false;
}

void validateOriginal(std::string_view text) {
  if (!parses(text) || logicalLines(text).empty() || containsOwnRule(text)) {
    throw ConnectionFault::unavailable(std::string(unsuitableText));
  }
}

}  // namespace hx::PamStackRules
