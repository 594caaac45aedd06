#pragma once

// Readers of what git prints for the git service: plain functions of the
// bytes, so they are tested and fuzzed without git. Each one either gives a
// complete reading or throws StudioGitFailure with the device's text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/git/git_commit_entry.h"
#include "core/git/git_file_status_entry.h"
#include "core/git/git_worktree_summary.h"
#include "host/git/studio_git_failure.h"

namespace hx::GitOutputReader {

// Output written with "-z" as texts: split at every NUL, an empty last piece
// dropped (the terminator of the last record), other empty pieces kept (they
// end records in some formats). A piece that is not UTF-8 fails with
// "Unsupported filename.".
std::vector<std::string> nulFields(std::string_view output);

// What "status --porcelain=v2 -z --branch" says.
struct StatusReading {
  std::string branch;  // "(detached)" when HEAD is; empty without the header
  std::optional<std::string> upstream;
  std::optional<std::string> tracking;  // "+2 -1"
  std::optional<std::string> headOID;
  bool hasCommits = true;  // false when the oid header says "(initial)"
  std::optional<std::int64_t> aheadCount;
  std::optional<std::int64_t> behindCount;
  // Paths relative to the project folder; every count absent.
  std::vector<GitFileStatusEntry> files;
};

// `prefix` is the project folder's place in the repository ("app/ios/", or
// empty at the top level); git lists paths from the top level. Fails with
// "Invalid Git status.", "Path outside project." or "Unsupported filename.".
StatusReading readStatus(std::string_view output, std::string_view prefix);

// "diff --numstat -z": path to (added, removed) lines. Binary files ("-"),
// malformed records and output that is not UTF-8 give no entry; never throws.
std::map<std::string, GitLineCounts> readNumstat(std::string_view output);

// "for-each-ref --format=%(refname)%00%(objectname)%00%(*objectname)%00%(symref)".
struct RefsReading {
  std::vector<std::string> branches;  // local, symbolic ones left out
  std::map<std::string, std::vector<GitCommitRefBadge>> badges;  // by commit
};

// `branch` names the checked-out branch, whose badge goes first; a detached
// HEAD at `headOID` gets a "HEAD" badge before all others.
RefsReading readRefs(std::string_view output, std::string_view branch,
                     const std::optional<std::string>& headOID);

// "log -z --format=%H%x00%P%x00%an%x00%ct%x00%s": whole groups of five fields
// only. Subjects keep 160 and authors 80 user-perceived characters. Fails
// with "Unsupported filename." on a field that is not UTF-8.
std::vector<GitCommitEntry> readLog(std::string_view output,
                                    const std::map<std::string, std::vector<GitCommitRefBadge>>& badges);

// "for-each-ref --format=%(upstream:remotename)%00%(upstream:remoteref)" of
// one branch: the remote and the branch ref it pushes to, when the upstream is
// a branch of a remote ("refs/heads/..."). Fails with "Unsupported
// filename." on a field that is not UTF-8.
std::optional<std::pair<std::string, std::string>> readPushTarget(std::string_view output);

// "worktree list --porcelain -z": one summary per record with a path, the
// first one the main checkout. Bare, detached, locked and prunable lines are
// skipped. Fails with "Unsupported filename." on a field that is not UTF-8.
std::vector<GitWorktreeSummary> readWorktrees(std::string_view output);

// Whether the text holds a NUL byte: binary content, or a name no path can
// carry.
inline bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Lines of a text file: line feeds, plus one for a last line without one;
// nothing for data holding a NUL byte (binary).
std::optional<std::int64_t> lineCount(std::string_view data);

// The one path that "rev-parse --show-toplevel" printed, without its line
// feed; nothing when the output is not one UTF-8 line.
std::optional<std::string> readTopLevel(std::string_view output);

}  // namespace hx::GitOutputReader
