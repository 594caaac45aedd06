#include "core/chat/codex_item_summaries.h"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "core/chat/chat_text.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"

namespace hx::codex_items {
namespace {

using chat_text::joined;

constexpr std::array<std::string_view, 6> kShells = {"/bin/zsh", "/bin/bash", "/bin/sh",
                                                     "zsh",      "bash",      "sh"};
constexpr std::array<std::string_view, 2> kShellFlags = {"-lc", "-c"};
constexpr std::array<std::string_view, 12> kShellPrefixes = {
    "/bin/zsh -lc ", "/bin/bash -lc ", "/bin/sh -lc ", "/bin/zsh -c ",
    "/bin/bash -c ", "/bin/sh -c ",    "zsh -lc ",     "bash -lc ",
    "sh -lc ",       "zsh -c ",        "bash -c ",     "sh -c ",
};
constexpr std::size_t kActionsSummarised = 3;
constexpr std::string_view kArrow = " \u2192 ";

std::string trimmed(std::string_view text) {
  return std::string(Unicode::trimWhitespaceAndNewlines(text));
}

std::string stringOr(const LenientReader& r, LenientKeys keys, std::string_view fallback = "") {
  const std::string* value = r.string(keys);
  return value != nullptr ? *value : std::string(fallback);
}

std::string actionPiece(const Json& action) {
  const LenientReader r(action);
  const std::string* typeText = r.string({"type"});
  const std::string type = typeText != nullptr ? Unicode::lowercased(*typeText) : std::string();
  if (type == "read") {
    const std::string* path = r.string({"path"});
    if (path == nullptr || path->empty()) return {};
    return "Read " + lastPathComponent(*path);
  }
  if (type == "search") {
    const std::string query = trimmed(stringOr(r, {"query"}));
    const std::string* path = r.string({"path"});
    const std::string place =
        path != nullptr && !path->empty() ? trimmed(lastPathComponent(*path)) : std::string();
    if (!place.empty() && !query.empty()) return "Searched " + place + " for \"" + query + "\"";
    if (!place.empty()) return "Searched " + place;
    if (!query.empty()) return "Searched \"" + query + "\"";
    return "Searched code";
  }
  if (type == "listfiles" || type == "list_files") {
    const std::string* path = r.string({"path"});
    if (path == nullptr || path->empty()) return "Listed directory";
    return "Listed " + lastPathComponent(*path);
  }
  const std::string command = stringOr(r, {"command", "cmd"});
  return command.empty() ? std::string() : unwrapShellCommand(command);
}

// The JSON text of a value with every object's keys sorted and every "/"
// written as "\/", compact.
std::string sortedJsonText(const Json& value) {
  const nlohmann::json sorted =
      nlohmann::json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  const std::string text = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::string cut(std::string_view text, std::size_t characters) {
  return Unicode::prefixOfGraphemes(text, characters);
}

// The non-empty "text" of each object (else of its "resource"), joined with
// line breaks and cut; empty when none has one.
std::string joinedTexts(const Json& objects, bool lookInResource) {
  std::vector<std::string> texts;
  for (const Json& part : objects) {
    const LenientReader r(part);
    if (const std::string* text = r.string({"text"}); text != nullptr && !text->empty()) {
      texts.push_back(*text);
      continue;
    }
    if (!lookInResource) continue;
    if (const Json* resource = r.object({"resource"})) {
      const std::string* text = LenientReader(*resource).string({"text"});
      if (text != nullptr && !text->empty()) texts.push_back(*text);
    }
  }
  return texts.empty() ? std::string() : cut(joined(texts, "\n"), kToolTextCharacters);
}

}  // namespace

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string commandFromArray(const Json* value) {
  if (value == nullptr || !isArrayOfStrings(*value)) return {};
  std::vector<std::string> words;
  for (const Json& word : *value) words.push_back(word.get<std::string>());
  if (words.size() >= 3 && chat_text::isOneOf(words[0], kShells) &&
      chat_text::isOneOf(words[1], kShellFlags)) {
    return words[2];
  }
  return joined(words, " ");
}

std::string unwrapShellCommand(std::string_view command) {
  const std::string_view text = Unicode::trimWhitespaceAndNewlines(command);
  const auto prefix =
      std::ranges::find_if(kShellPrefixes, [&](std::string_view p) { return text.starts_with(p); });
  if (prefix == kShellPrefixes.end()) return std::string(text);
  std::string_view rest = Unicode::trimWhitespaceAndNewlines(text.substr(prefix->size()));
  if (rest.size() >= 2 && ((rest.front() == '\'' && rest.back() == '\'') ||
                           (rest.front() == '"' && rest.back() == '"'))) {
    rest = rest.substr(1, rest.size() - 2);
  }
  return std::string(rest);
}

std::string oneLineCommand(std::string_view command) {
  std::vector<std::string> pieces;
  std::string_view rest = command;
  while (true) {
    const std::string_view line = chat_text::firstLine(rest);
    std::string_view piece = line;
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (line.size() == rest.size()) break;
    rest.remove_prefix(line.size());
    // Past the line break (a CR LF pair counts as one).
    const std::size_t breakSize = rest.starts_with("\r\n")
                                      ? 2
                                      : (static_cast<unsigned char>(rest.front()) < 0x80 ? 1
                                         : rest.starts_with("\xC2\x85")                  ? 2
                                                                                         : 3);
    rest.remove_prefix(breakSize);
  }
  return joined(pieces, " ");
}

std::string commandDetail(std::string_view command, std::string_view output) {
  if (command.empty() || output.starts_with("$ ")) return std::string(output);
  if (!output.empty()) return "$ " + std::string(command) + "\n" + std::string(output);
  return "$ " + std::string(command);
}

std::optional<std::string> commandActionSummary(const Json* value) {
  if (value == nullptr || !isArrayOfObjects(*value) || value->empty()) return std::nullopt;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < value->size() && i < kActionsSummarised; ++i) {
    std::string piece = actionPiece((*value)[i]);
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) return std::nullopt;
  return joined(pieces, kArrow);
}

std::vector<FileChange> fileChanges(const Json* value) {
  std::vector<FileChange> changes;
  if (value == nullptr) return changes;
  if (isArrayOfObjects(*value)) {
    for (const Json& change : *value) {
      const LenientReader r(change);
      const std::string* path = r.string({"path"});
      if (path == nullptr || path->empty()) continue;
      const std::string* diff = r.string({"diff", "unified_diff", "unifiedDiff"});
      changes.push_back({*path, diff != nullptr ? std::optional(*diff) : std::nullopt});
    }
  } else if (value->is_object()) {
    std::map<std::string, const Json*> byPath;
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (!it.key().empty()) byPath.emplace(it.key(), &it.value());
    }
    for (const auto& [path, change] : byPath) {
      const std::string* diff =
          change->is_object()
              ? LenientReader(*change).string({"unified_diff", "unifiedDiff", "diff"})
              : nullptr;
      changes.push_back({path, diff != nullptr ? std::optional(*diff) : std::nullopt});
    }
  }
  return changes;
}

std::vector<std::string> diffSections(const std::vector<FileChange>& changes) {
  std::vector<std::string> sections;
  for (const FileChange& change : changes) {
    if (!change.diff) continue;
    const std::string_view diff = Unicode::trimWhitespaceAndNewlines(*change.diff);
    if (diff.empty()) continue;
    sections.push_back("--- " + change.path + "\n" + std::string(diff));
  }
  return sections;
}

std::string toolText(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return cut(value->get_ref<const std::string&>(), kToolTextCharacters);
  if (value->is_object()) {
    const LenientReader r(*value);
    if (const Json* content = r.arrayOfObjects({"content"})) {
      if (std::string text = joinedTexts(*content, true); !text.empty()) return text;
    }
    if (const Json* structured = r.firstPresent({"structuredContent"});
        structured != nullptr && !structured->is_null()) {
      if (std::string text = toolText(structured); !text.empty()) return text;
    }
    if (const std::string* message = r.string({"message"});
        message != nullptr && !message->empty()) {
      return cut(*message, kToolTextCharacters);
    }
  } else if (isArrayOfObjects(*value)) {
    if (std::string text = joinedTexts(*value, false); !text.empty()) return text;
  }
  if (!value->is_object() && !value->is_array()) return {};
  return cut(sortedJsonText(*value), kToolTextCharacters);
}

std::string webSearchQuery(const Json& item) {
  const LenientReader r(item);
  if (const std::string* query = r.string({"query"}); query != nullptr && !query->empty()) {
    return *query;
  }
  const Json* action = r.object({"action"});
  if (action == nullptr) return {};
  const LenientReader a(*action);
  if (const std::string* query = a.string({"query"}); query != nullptr && !query->empty()) {
    return *query;
  }
  const Json* queries = a.array({"queries"});
  if (queries == nullptr || queries->empty() || !isArrayOfStrings(*queries)) return {};
  std::vector<std::string> all;
  for (const Json& q : *queries) all.push_back(q.get<std::string>());
  return joined(all, " | ");
}

}  // namespace hx::codex_items
