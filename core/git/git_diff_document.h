#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx {

// The text of a unified diff as file sections of display lines: git's diff
// output or a patch made by ChatPatch, possibly cut to a preview. Parsing is a
// pure function of the text and never fails: what it does not recognise is
// shown as a meta line.
struct GitDiffDocument {
  enum class LineKind { hunkHeader, addition, deletion, context, meta };

  struct Line {
    // Running number over the whole document, from 1.
    std::int64_t id = 0;
    LineKind kind = LineKind::meta;
    std::optional<std::int64_t> oldLineNumber;
    std::optional<std::int64_t> newLineNumber;
    // "@", "+", "\u2212" (minus sign), or " ".
    std::string prefixSymbol;
    std::string content;

    friend bool operator==(const Line&, const Line&) = default;
  };

  struct FileSection {
    // Sections closed before this one opened: 0, 1, 2 ... in document order.
    std::int64_t id = 0;
    std::string path;
    // Set only by a rename.
    std::optional<std::string> oldPath;
    // "M", "A", "D" or "R".
    std::string statusCode = "M";
    bool isBinary = false;
    std::int64_t added = 0;
    std::int64_t removed = 0;
    std::vector<Line> lines;

    // The last component of `path` (the whole path when nothing follows its
    // last "/").
    std::string fileName() const;

    friend bool operator==(const FileSection&, const FileSection&) = default;
  };

  std::vector<FileSection> files;
  std::int64_t totalAdded = 0;
  std::int64_t totalRemoved = 0;
  // The text ended with ChatPatch's preview notice.
  bool isTruncated = false;

  static GitDiffDocument parse(std::string_view text);

  friend bool operator==(const GitDiffDocument&, const GitDiffDocument&) = default;
};

}  // namespace hx
