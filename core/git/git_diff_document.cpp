#include "core/git/git_diff_document.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/codec/unicode_text.h"
#include "core/git/chat_patch.h"
#include "core/git/git_path.h"
#include "core/git/git_text.h"

namespace hx {
namespace {

using LineKind = GitDiffDocument::LineKind;
using FileSection = GitDiffDocument::FileSection;

constexpr std::string_view kMinusSign = "\u2212";

// `git diff --no-index` keeps the "./" a path was given with; the section is
// about the file, not the way it was named.
std::string withoutDotSlash(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return std::string(path);
}

// The path a quoted header spells. Its octal bytes may not be UTF-8 (a name in
// another encoding); the view shows those as U+FFFD.
std::optional<std::string> quotedPath(std::string_view text, std::string_view side) {
  const auto quoted = GitPath::readQuoted(text);
  if (!quoted || !quoted->path.starts_with(side)) return std::nullopt;
  // git follows the name of a ---/+++ line with a tab when it holds a space.
  if (!Unicode::trimWhitespace(text.substr(quoted->length)).empty()) return std::nullopt;
  return Unicode::replacingInvalidUtf8(std::string_view(quoted->path).substr(side.size()));
}

// The new-side path of "a/<old> b/<new>" when the line can be read without
// guessing: either side quoted, or both bare and the same (every change but a
// rename), so a " b/" inside the name does not split it.
std::optional<std::string> pairedHeaderPath(std::string_view rest) {
  std::string_view newSide;
  if (rest.starts_with('"')) {
    const auto oldSide = GitPath::readQuoted(rest);
    if (!oldSide || !oldSide->path.starts_with("a/") || rest.size() <= oldSide->length ||
        rest[oldSide->length] != ' ') {
      return std::nullopt;
    }
    newSide = rest.substr(oldSide->length + 1);
  } else if (rest.ends_with('"')) {
    // A bare name never holds a quote: the first one opens the new side.
    const auto quote = rest.find('"');
    if (!rest.starts_with("a/") || quote == 0 || rest[quote - 1] != ' ') return std::nullopt;
    newSide = rest.substr(quote);
  } else {
    if (!rest.starts_with("a/") || rest.size() < 5 || (rest.size() - 5) % 2 != 0) {
      return std::nullopt;
    }
    const std::size_t length = (rest.size() - 5) / 2;
    const std::string_view name = rest.substr(2, length);
    const std::string_view tail = rest.substr(2 + length);
    if (!tail.starts_with(" b/") || tail.substr(3) != name) return std::nullopt;
    return std::string(name);
  }
  if (newSide.starts_with('"')) return quotedPath(newSide, "b/");
  if (!newSide.starts_with("b/")) return std::nullopt;
  return std::string(newSide.substr(2));
}

// The path of a section from the text after "diff --git ".
std::string headerPath(std::string_view rest) {
  if (auto path = pairedHeaderPath(rest)) return withoutDotSlash(*path);
  const auto newSide = rest.rfind(" b/");
  return withoutDotSlash(newSide == std::string_view::npos ? rest : rest.substr(newSide + 3));
}

// The path of a "+++ b/" line from the text after "+++ b/".
std::string newFilePath(std::string_view name) {
  // git ends the line with a tab exactly when the name holds a space; what
  // stands before it is the name, spaces at either end included.
  if (name.ends_with('\t')) {
    name.remove_suffix(1);
    return withoutDotSlash(name);
  }
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return withoutDotSlash(name);
}

// The path of a "rename from"/"rename to" line, quoted or bare.
std::string renamePath(std::string_view text) {
  if (text.starts_with('"')) {
    if (const auto path = quotedPath(text, "")) return withoutDotSlash(*path);
  }
  return withoutDotSlash(text);
}

// Line numbers come from the text; a start near the 64-bit limit stops there
// instead of overflowing.
void advance(std::int64_t& lineNumber) {
  if (lineNumber < std::numeric_limits<std::int64_t>::max()) ++lineNumber;
}

// The start of a "-a,b" or "+c,d" range without its sign, when it reads.
std::optional<std::int64_t> rangeStart(std::string_view range) {
  while (range.starts_with(',')) range.remove_prefix(1);
  return detail::signedDecimal(range.empty() ? "1" : range.substr(0, range.find(',')));
}

class Parser {
 public:
  GitDiffDocument finish(bool isTruncated) && {
    close();
    GitDiffDocument document{.files = std::move(closed_), .isTruncated = isTruncated};
    for (const FileSection& section : document.files) {
      document.totalAdded += section.added;
      document.totalRemoved += section.removed;
    }
    return document;
  }

  // One line of the text, and the text after it.
  void line(std::string_view text, std::string_view following) {
    if (text.starts_with("diff --git ")) {
      close();
      open(headerPath(text.substr(11)), following);
      inHunk_ = false;
      return;
    }
    if (!current_) open("Diff preview", following, /*countThisLine=*/true);
    if (!inHunk_) {
      headerLine(text);
    } else if (text.starts_with("@@")) {
      hunkHeader(text);
    } else {
      hunkLine(text);
    }
  }

 private:
  void open(std::string path, std::string_view following, bool countThisLine = false) {
    current_.emplace();
    current_->id = static_cast<std::int64_t>(closed_.size());
    current_->path = std::move(path);
    // Room for every line up to the next file header, the most the section
    // can hold: growing the list line by line costs more than the parse.
    const auto end = following.starts_with("diff --git ") ? 0 : following.find("\ndiff --git ");
    const std::string_view body = following.substr(0, end);
    current_->lines.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) +
                            (body.empty() ? 0 : 1) + (countThisLine ? 1 : 0));
  }

  void close() {
    if (current_) closed_.push_back(std::move(*current_));
    current_.reset();
  }

  void add(LineKind kind, std::optional<std::int64_t> oldLine, std::optional<std::int64_t> newLine,
           std::string_view symbol, std::string_view content) {
    current_->lines.push_back(GitDiffDocument::Line{
        .id = ++lineCounter_,
        .kind = kind,
        .oldLineNumber = oldLine,
        .newLineNumber = newLine,
        .prefixSymbol = std::string(symbol),
        .content = std::string(content),
    });
  }

  void hunkLine(std::string_view text) {
    const char first = text.empty() ? '\0' : text.front();
    if (first == '+') {
      add(LineKind::addition, std::nullopt, newLine_, "+", text.substr(1));
      ++current_->added;
      advance(newLine_);
    } else if (first == '-') {
      add(LineKind::deletion, oldLine_, std::nullopt, kMinusSign, text.substr(1));
      ++current_->removed;
      advance(oldLine_);
    } else if (first == '\\') {
      // "\ No newline at end of file": about the line before, not a line.
      add(LineKind::meta, std::nullopt, std::nullopt, " ", text);
    } else {
      add(LineKind::context, oldLine_, newLine_, " ", first == ' ' ? text.substr(1) : text);
      advance(oldLine_);
      advance(newLine_);
    }
  }

  void hunkHeader(std::string_view text) {
    std::int64_t oldStart = 1;
    std::int64_t newStart = 1;
    const auto tokens = detail::piecesBetween(text, ' ');
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string_view token = tokens[i];
      if (token == "@@" && i > 0) break;
      std::int64_t* start = token.starts_with('-')   ? &oldStart
                            : token.starts_with('+') ? &newStart
                                                     : nullptr;
      if (start == nullptr) continue;
      if (const auto value = rangeStart(token.substr(1))) {
        *start = std::max<std::int64_t>(1, *value);
      }
    }
    add(LineKind::hunkHeader, std::nullopt, std::nullopt, "@", text);
    oldLine_ = oldStart;
    newLine_ = newStart;
    inHunk_ = true;
  }

  void headerLine(std::string_view text) {
    FileSection& section = *current_;
    if (text.starts_with("new file mode") || text == "--- /dev/null") {
      section.statusCode = "A";
    } else if (text.starts_with("deleted file mode") || text == "+++ /dev/null") {
      section.statusCode = "D";
    } else if (text.starts_with("rename from ")) {
      section.statusCode = "R";
      section.oldPath = renamePath(text.substr(12));
    } else if (text.starts_with("rename to ")) {
      section.statusCode = "R";
      section.path = renamePath(text.substr(10));
    } else if (text.starts_with("Binary files ") || text.starts_with("GIT binary patch")) {
      section.isBinary = true;
      add(LineKind::meta, std::nullopt, std::nullopt, " ", text);
    } else if (text.starts_with("+++ b/")) {
      section.path = newFilePath(text.substr(6));
    } else if (auto quoted =
                   text.starts_with("+++ \"") ? quotedPath(text.substr(4), "b/") : std::nullopt) {
      section.path = withoutDotSlash(*quoted);
    } else if (text.starts_with("--- a/") || text.starts_with("--- \"a/") ||
               text.starts_with("index ") || text.starts_with("similarity index ") ||
               text.starts_with("old mode ") || text.starts_with("new mode ")) {
      // Says nothing the section shows.
    } else if (text.starts_with("@@")) {
      hunkHeader(text);
    } else {
      add(LineKind::meta, std::nullopt, std::nullopt, " ", text);
    }
  }

  std::vector<FileSection> closed_;
  std::optional<FileSection> current_;
  bool inHunk_ = false;
  std::int64_t lineCounter_ = 0;
  std::int64_t oldLine_ = 1;
  std::int64_t newLine_ = 1;
};

}  // namespace

std::string GitDiffDocument::FileSection::fileName() const {
  return std::string(GitPath::fileName(path));
}

GitDiffDocument GitDiffDocument::parse(std::string_view text) {
  const bool isTruncated = text.ends_with(ChatPatch::truncationNotice);
  if (isTruncated) text.remove_suffix(ChatPatch::truncationNotice.size());
  if (text.ends_with('\n')) text.remove_suffix(1);
  Parser parser;
  if (!text.empty()) {
    // A carriage return before a line feed stays with its line.
    while (true) {
      const auto end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      parser.line(line, text);
      if (end == std::string_view::npos) break;
    }
  }
  return std::move(parser).finish(isTruncated);
}

}  // namespace hx
