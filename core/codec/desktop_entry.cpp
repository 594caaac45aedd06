#include "core/codec/desktop_entry.h"

#include <algorithm>
#include <utility>

namespace hx::DesktopEntry {

namespace {

// Characters that make an Exec argument need quotes.
bool needsQuotes(char c) { return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos; }

}  // namespace

std::string escapedString(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescapedString(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 's':
        out += ' ';
        break;
      default:
        out += text[i];
    }
  }
  return out;
}

std::string quotedExecArgument(std::string_view argument) {
  const bool quote = argument.empty() || std::ranges::any_of(argument, needsQuotes);
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::optional<std::vector<std::string>> execArguments(std::string_view exec) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // "%%" is a plain percent sign, inside quotes and out.
    if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      current += exec[++i];
      inArgument = true;
      continue;
    }
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size()) {
        current += exec[++i];
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inArgument) arguments.push_back(std::exchange(current, {}));
      inArgument = false;
      continue;
    }
    inArgument = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      ++i;  // a field code: it stands for nothing here
    } else {
      current += c;
    }
  }
  if (quoted) return std::nullopt;
  if (inArgument) arguments.push_back(current);
  // An argument that was only a field code leaves nothing behind.
  std::erase(arguments, std::string());
  return arguments;
}

}  // namespace hx::DesktopEntry
