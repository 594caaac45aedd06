#include "host/git/git_output_reader.h"

#include <algorithm>
#include <charconv>

#include "core/codec/unicode_text.h"

namespace hx::GitOutputReader {

namespace {

constexpr std::size_t subjectCharacters = 160;
constexpr std::size_t authorCharacters = 80;

// At most `count` pieces between blanks, empty ones kept; the last piece is
// the rest of the text, blanks and all (a path may hold them).
std::vector<std::string_view> leadingPieces(std::string_view text, char separator, std::size_t count) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < count) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

std::vector<std::string_view> allPieces(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> piecesWithoutEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (const auto piece : allPieces(text, separator)) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

// Only ASCII digits, within 64 bits.
std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string statusLetter(char code) { return std::string(1, code == '.' ? ' ' : code); }

GitFileStatusEntry entryAt(std::string_view path, std::string_view prefix, char index, char worktree) {
  if (!path.starts_with(prefix)) throw StudioGitFailure("Path outside project.");
  GitFileStatusEntry entry;
  entry.path = std::string(path.substr(prefix.size()));
  entry.indexStatus = statusLetter(index);
  entry.worktreeStatus = statusLetter(worktree);
  return entry;
}

void readAheadBehind(std::string_view rest, StatusReading& reading) {
  reading.tracking = std::string(rest);
  const auto pieces = piecesWithoutEmpty(rest, ' ');
  if (pieces.size() != 2) return;
  reading.aheadCount = decimal(pieces[0].substr(std::min<std::size_t>(1, pieces[0].size())));
  reading.behindCount = decimal(pieces[1].substr(std::min<std::size_t>(1, pieces[1].size())));
}

}  // namespace

std::vector<std::string> nulFields(std::string_view output) {
  std::vector<std::string> fields;
  if (output.empty()) return fields;
  auto pieces = allPieces(output, '\0');
  if (pieces.back().empty()) pieces.pop_back();
  fields.reserve(pieces.size());
  for (const auto piece : pieces) {
    if (!Unicode::isValidUtf8(piece)) throw StudioGitFailure("Unsupported filename.");
    fields.emplace_back(piece);
  }
  return fields;
}

StatusReading readStatus(std::string_view output, std::string_view prefix) {
  StatusReading reading;
  const auto fields = nulFields(output);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    if (field.starts_with("# branch.oid ")) {
      const auto oid = field.substr(13);
      if (oid == "(initial)") {
        reading.hasCommits = false;
      } else {
        reading.headOID = std::string(oid);
      }
    } else if (field.starts_with("# branch.head ")) {
      reading.branch = std::string(field.substr(14));
    } else if (field.starts_with("# branch.upstream ")) {
      reading.upstream = std::string(field.substr(18));
    } else if (field.starts_with("# branch.ab ")) {
      readAheadBehind(field.substr(12), reading);
    } else if (field.starts_with("? ")) {
      reading.files.push_back(entryAt(field.substr(2), prefix, '?', '?'));
    } else if (field.starts_with("1 ") || field.starts_with("u ")) {
      const std::size_t count = field[0] == '1' ? 9 : 11;
      const auto pieces = leadingPieces(field, ' ', count);
      if (pieces.size() != count || pieces[1].size() != 2) throw StudioGitFailure("Invalid Git status.");
      reading.files.push_back(entryAt(pieces.back(), prefix, pieces[1][0], pieces[1][1]));
    } else if (field.starts_with("2 ")) {
      // A rename's record is followed by a field with the old path, which is
      // no record of its own.
      ++i;
    }
  }
  return reading;
}

std::map<std::string, GitLineCounts> readNumstat(std::string_view output) {
  std::map<std::string, GitLineCounts> counts;
  std::vector<std::string> fields;
  try {
    fields = nulFields(output);
  } catch (const StudioGitFailure&) {
    return counts;
  }
  for (const auto& field : fields) {
    const auto pieces = leadingPieces(field, '\t', 3);
    if (pieces.size() != 3) continue;
    const auto added = decimal(pieces[0]);
    const auto removed = decimal(pieces[1]);
    if (!added || !removed) continue;
    counts[std::string(pieces[2])] = GitLineCounts{*added, *removed};
  }
  return counts;
}

RefsReading readRefs(std::string_view output, std::string_view branch,
                     const std::optional<std::string>& headOID) {
  RefsReading reading;
  for (const auto line : piecesWithoutEmpty(output, '\n')) {
    const auto pieces = allPieces(line, '\0');
    if (pieces.size() < 4) continue;
    const std::string refname = Unicode::replacingInvalidUtf8(pieces[0]);
    const std::string object = Unicode::replacingInvalidUtf8(pieces[1]);
    const std::string peeled = Unicode::replacingInvalidUtf8(pieces[2]);
    const bool symbolic = !pieces[3].empty();
    // An annotated tag's badge belongs on the commit it tags.
    const std::string& target = peeled.empty() ? object : peeled;
    const std::string_view name(refname);
    if (name.starts_with("refs/heads/")) {
      if (symbolic) continue;
      const std::string local(name.substr(11));
      reading.branches.push_back(local);
      if (target.empty()) continue;
      auto& list = reading.badges[target];
      if (local == branch) {
        list.insert(list.begin(), GitCommitRefBadge{local, GitCommitRefBadge::Kind::headBranch});
      } else {
        list.push_back(GitCommitRefBadge{local, GitCommitRefBadge::Kind::localBranch});
      }
    } else if (name.starts_with("refs/remotes/")) {
      if (symbolic || target.empty()) continue;
      reading.badges[target].push_back(
          GitCommitRefBadge{std::string(name.substr(13)), GitCommitRefBadge::Kind::remoteBranch});
    } else if (name.starts_with("refs/tags/")) {
      if (symbolic || target.empty()) continue;
      reading.badges[target].push_back(GitCommitRefBadge{std::string(name.substr(10)), GitCommitRefBadge::Kind::tag});
    }
  }
  if (branch == "(detached)" && headOID) {
    auto& list = reading.badges[*headOID];
    list.insert(list.begin(), GitCommitRefBadge{"HEAD", GitCommitRefBadge::Kind::headDetached});
  }
  return reading;
}

std::vector<GitCommitEntry> readLog(std::string_view output,
                                    const std::map<std::string, std::vector<GitCommitRefBadge>>& badges) {
  const auto fields = nulFields(output);
  std::vector<GitCommitEntry> commits;
  for (std::size_t at = 0; at + 5 <= fields.size(); at += 5) {
    GitCommitEntry commit;
    commit.id = fields[at];
    for (const auto parent : piecesWithoutEmpty(fields[at + 1], ' ')) commit.parents.emplace_back(parent);
    if (!fields[at + 2].empty()) commit.author = Unicode::prefixOfGraphemes(fields[at + 2], authorCharacters);
    if (const auto seconds = decimal(fields[at + 3])) {
      commit.timestamp = WallTime::fromUnixSeconds(static_cast<double>(*seconds));
    }
    commit.subject = Unicode::prefixOfGraphemes(fields[at + 4], subjectCharacters);
    if (const auto found = badges.find(commit.id); found != badges.end()) commit.refs = found->second;
    commits.push_back(std::move(commit));
  }
  return commits;
}

std::optional<std::pair<std::string, std::string>> readPushTarget(std::string_view output) {
  if (output.empty()) return std::nullopt;
  output.remove_suffix(1);  // the line feed
  const auto fields = nulFields(output);
  if (fields.size() != 2 || !fields[1].starts_with("refs/heads/")) return std::nullopt;
  return std::pair(fields[0], fields[1]);
}

std::optional<std::int64_t> lineCount(std::string_view data) {
  if (holdsNul(data)) return std::nullopt;
  if (data.empty()) return 0;
  const auto feeds = static_cast<std::int64_t>(std::count(data.begin(), data.end(), '\n'));
  return feeds + (data.back() == '\n' ? 0 : 1);
}

std::optional<std::string> readTopLevel(std::string_view output) {
  if (!output.ends_with('\n')) return std::nullopt;
  output.remove_suffix(1);
  if (!Unicode::isValidUtf8(output)) return std::nullopt;
  return std::string(output);
}

std::vector<GitWorktreeSummary> readWorktrees(std::string_view output) {
  std::vector<GitWorktreeSummary> worktrees;
  GitWorktreeSummary pending;
  const auto emit = [&] {
    if (!pending.path.empty()) {
      pending.isMain = worktrees.empty();
      worktrees.push_back(std::move(pending));
    }
    pending = GitWorktreeSummary{};
  };
  for (std::string& field : nulFields(output)) {
    const std::string_view text = field;
    if (text.starts_with("worktree ")) {
      emit();
      pending.path = text.substr(9);
    } else if (text.starts_with("HEAD ")) {
      pending.headOID = std::string(text.substr(5));
    } else if (text.starts_with("branch ")) {
      std::string_view branch = text.substr(7);
      if (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
      pending.branch = std::string(branch);
    } else if (text.empty()) {
      emit();
    }
  }
  emit();
  return worktrees;
}

}  // namespace hx::GitOutputReader
