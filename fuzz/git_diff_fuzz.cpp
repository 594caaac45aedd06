// Any text as unified diff: the document must keep its invariants (ids in
// order, counts and totals that agree with the lines, numbers exactly where a
// line kind has them), and one final line feed must change nothing.
#include <cstdlib>

#include "core/git/chat_patch.h"
#include "core/git/git_diff_document.h"
#include "fuzz/fuzz_support.h"

namespace {

using hx::GitDiffDocument;
using Kind = GitDiffDocument::LineKind;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkInvariants(const GitDiffDocument& doc, std::string_view text) {
  check(doc.isTruncated == text.ends_with(hx::ChatPatch::truncationNotice));
  std::int64_t nextLine = 1;
  std::int64_t added = 0;
  std::int64_t removed = 0;
  for (std::size_t i = 0; i < doc.files.size(); ++i) {
    const auto& section = doc.files[i];
    check(section.id == static_cast<std::int64_t>(i));
    check(section.statusCode == "M" || section.statusCode == "A" || section.statusCode == "D" ||
          section.statusCode == "R");
    // No check ties oldPath to "R": a later "--- /dev/null" or "deleted file mode" line
    // turns a section with a "rename from" line into "A" or "D" and keeps its old path.
    std::int64_t sectionAdded = 0;
    std::int64_t sectionRemoved = 0;
    for (const auto& line : section.lines) {
      check(line.id == nextLine++);
      switch (line.kind) {
        case Kind::hunkHeader:
          check(line.prefixSymbol == "@" && !line.oldLineNumber && !line.newLineNumber);
          check(line.content.starts_with("@@"));
          break;
        case Kind::addition:
          check(line.prefixSymbol == "+" && !line.oldLineNumber && line.newLineNumber >= 1);
          ++sectionAdded;
          break;
        case Kind::deletion:
          check(line.prefixSymbol == "\u2212" && line.oldLineNumber >= 1 && !line.newLineNumber);
          ++sectionRemoved;
          break;
        case Kind::context:
          check(line.prefixSymbol == " " && line.oldLineNumber >= 1 && line.newLineNumber >= 1);
          break;
        case Kind::meta:
          check(line.prefixSymbol == " " && !line.oldLineNumber && !line.newLineNumber);
          break;
      }
      check(line.content.find('\n') == std::string::npos);
    }
    check(section.added == sectionAdded && section.removed == sectionRemoved);
    added += sectionAdded;
    removed += sectionRemoved;
  }
  check(doc.totalAdded == added && doc.totalRemoved == removed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = hx::fuzz::text(data, size);
  const GitDiffDocument doc = GitDiffDocument::parse(text);
  checkInvariants(doc, text);
  if (!text.ends_with('\n') && !text.ends_with(hx::ChatPatch::truncationNotice)) {
    check(GitDiffDocument::parse(std::string(text) + "\n") == doc);
  }
  return 0;
}
