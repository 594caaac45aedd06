#include "core/git/git_path.h"

namespace hx::GitPath {

std::string_view fileName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

std::string_view directory(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash);
}

std::optional<QuotedPath> readQuoted(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string path;
  for (std::size_t i = 1; i < text.size();) {
    const char c = text[i];
    if (c == '"') return QuotedPath{std::move(path), i + 1};
    if (c != '\\') {
      path.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char escaped = text[i + 1];
    i += 2;
    switch (escaped) {
      case 'a':
        path.push_back('\a');
        continue;
      case 'b':
        path.push_back('\b');
        continue;
      case 'f':
        path.push_back('\f');
        continue;
      case 'n':
        path.push_back('\n');
        continue;
      case 'r':
        path.push_back('\r');
        continue;
      case 't':
        path.push_back('\t');
        continue;
      case 'v':
        path.push_back('\v');
        continue;
      case '"':
        path.push_back('"');
        continue;
      case '\\':
        path.push_back('\\');
        continue;
      default:
        break;
    }
    // \ooo: one byte in octal, the first digit 0 to 3.
    const auto isOctal = [](char d) { return d >= '0' && d <= '7'; };
    if (escaped < '0' || escaped > '3' || i + 1 >= text.size() || !isOctal(text[i]) ||
        !isOctal(text[i + 1])) {
      return std::nullopt;
    }
    path.push_back(
        static_cast<char>(((escaped - '0') << 6) | ((text[i] - '0') << 3) | (text[i + 1] - '0')));
    i += 2;
  }
  return std::nullopt;
}

}  // namespace hx::GitPath
