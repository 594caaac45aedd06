// Any bytes as git's output, read by every reader of the git service: a
// reader either refuses with the service's own failure or gives a reading
// that keeps its bounds (one-letter status codes, paths inside the project,
// whole groups of log fields, capped subjects and authors, worktrees with a
// path and only the first one the main checkout).
#include <cstdlib>

#include "core/codec/unicode_text.h"
#include "fuzz/fuzz_support.h"
#include "host/git/git_output_reader.h"

namespace {

namespace R = hx::GitOutputReader;

void check(bool condition) {
  if (!condition) std::abort();
}

std::size_t graphemes(const std::string& text) {
  // A prefix of as many characters as the text has is the text itself.
  std::size_t count = 0;
  while (hx::Unicode::prefixOfGraphemes(text, count) != text) ++count;
  return count;
}

void readFields(std::string_view bytes) {
  try {
    const auto fields = R::nulFields(bytes);
    std::string joined;
    for (const auto& field : fields) joined += field + std::string(1, '\0');
    // Only the last terminator was dropped.
    check(joined == bytes || (joined.size() == bytes.size() + 1 && joined.starts_with(bytes)));
  } catch (const hx::StudioGitFailure& failure) {
    check(failure.message() == "Unsupported filename.");
    check(!hx::Unicode::isValidUtf8(bytes));
  }
}

void readStatus(std::string_view bytes, std::string_view prefix) {
  try {
    const auto reading = R::readStatus(bytes, prefix);
    for (const auto& entry : reading.files) {
      check(entry.indexStatus.size() == 1 && entry.worktreeStatus.size() == 1);
      check(entry.indexStatus != "." && entry.worktreeStatus != ".");
      check(!entry.stagedAdditions && !entry.unstagedAdditions);
    }
    check(!reading.headOID || reading.headOID != "(initial)");
  } catch (const hx::StudioGitFailure& failure) {
    const std::string message = failure.message();
    check(message == "Unsupported filename." || message == "Invalid Git status." ||
          message == "Path outside project.");
  }
}

void readLog(std::string_view bytes) {
  try {
    const auto commits = R::readLog(bytes, {});
    check(commits.size() <= R::nulFields(bytes).size() / 5);
    for (const auto& commit : commits) {
      check(graphemes(commit.subject) <= 160);
      check(!commit.author || (!commit.author->empty() && graphemes(*commit.author) <= 80));
      for (const auto& parent : commit.parents) check(!parent.empty() && parent.find(' ') == std::string::npos);
    }
  } catch (const hx::StudioGitFailure& failure) {
    check(failure.message() == "Unsupported filename.");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = hx::fuzz::text(data, size);
  readFields(bytes);
  readStatus(bytes, "");
  readStatus(bytes, "app/");
  readLog(bytes);
  for (const auto& [path, counts] : R::readNumstat(bytes)) {
    check(hx::Unicode::isValidUtf8(path) && counts.additions >= 0 && counts.deletions >= 0);
  }
  const auto refs = R::readRefs(bytes, "main", std::string(40, '1'));
  for (const auto& name : refs.branches) check(hx::Unicode::isValidUtf8(name));
  for (const auto& [commit, badges] : refs.badges) check(!commit.empty() && !badges.empty());
  try {
    if (const auto target = R::readPushTarget(bytes)) check(target->second.starts_with("refs/heads/"));
  } catch (const hx::StudioGitFailure& failure) {
    check(failure.message() == "Unsupported filename.");
  }
  try {
    const auto worktrees = R::readWorktrees(bytes);
    for (std::size_t i = 0; i < worktrees.size(); ++i) {
      check(!worktrees[i].path.empty() && worktrees[i].isMain == (i == 0));
    }
  } catch (const hx::StudioGitFailure& failure) {
    check(failure.message() == "Unsupported filename.");
  }
  if (const auto lines = R::lineCount(bytes)) check(*lines >= 0 && static_cast<std::size_t>(*lines) <= size);
  return 0;
}
