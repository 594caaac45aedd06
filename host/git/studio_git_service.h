#pragma once

// The git service of one project folder: what a remote device sees of the
// repository (status, diffs, file previews) and the changes it may ask for
// (stage, unstage, commit, branches, pull, push).
//
// Every git command goes through run(): "/usr/bin/git" started by the
// terminal helper ("--im-exec") as the leader of a session of its own, so a
// time limit reaches git and whatever it started (hooks, ssh, credential
// helpers); a cleaned environment, fixed global options, output kept to a
// limit. Operations are tasks on the loop of whoever awaits them, meant to be
// a worker LoopThread's (performOn): they read files directly and hash git's
// output, which the model loop must not wait behind.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/git/git_file_status_entry.h"
#include "core/git/git_operation_request.h"
#include "core/git/git_operation_result.h"
#include "core/git/git_repo_status_snapshot.h"
#include "core/git/git_worktree_summary.h"
#include "host/git/studio_git_failure.h"
#include "platform/runtime/task.h"

namespace hx {

class EventLoop;

class StudioGitService {
 public:
  using Failure = StudioGitFailure;

  // Output kept of a reading or changing command; more fails the run.
  static constexpr std::size_t outputLimit = 524288;
  // Output kept of a whole diff; more is cut and marked.
  static constexpr std::size_t fullDiffLimit = 1843200;
  // Bytes of a file a preview shows.
  static constexpr std::size_t previewFileLimit = 524288;
  // Ends a cut file preview (31 bytes).
  static constexpr std::string_view previewTruncationNotice = "\n\n\u2026 file truncated at 512 KiB";
  // Largest untracked file whose lines are counted.
  static constexpr std::int64_t untrackedCountLimit = 65536;
  static constexpr Seconds readingTimeLimit = Seconds(10);
  static constexpr Seconds changingTimeLimit = Seconds(40);

  // How one run is bounded and what counts as its success.
  struct RunOptions {
    std::size_t outputLimit = StudioGitService::outputLimit;
    // git diff --no-index exits with 1 when the sides differ.
    bool acceptsExitOne = false;
    // Output past the limit is cut and ChatPatch's notice appended, rather
    // than failing with "Repository too large.".
    bool allowsTruncation = false;
    // May change the repository or reach a remote: optional locks allowed,
    // standard error captured with the output, the longer time limit.
    bool mutating = false;

    static RunOptions reading() { return {}; }
    static RunOptions changing() { return RunOptions{.mutating = true}; }
  };

  // Longest branch name a new worktree takes, in UTF-8 bytes.
  static constexpr std::size_t worktreeBranchBytes = 200;
  // Lines of ".worktreeinclude" looked at.
  static constexpr std::size_t worktreeIncludeLines = 64;

  // `directory` is the project folder git runs in (paths of requests and
  // results are relative to it); `helper` the terminal helper HalvixTerminal;
  // `codexHome` where new worktrees go (below "worktrees"), by default
  // Codex's own home.
  StudioGitService(std::filesystem::path directory, std::filesystem::path helper,
                   std::filesystem::path codexHome = {});

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& helper() const { return helper_; }
  std::filesystem::path codexHome() const;

  // Runs git with `arguments`, each one argument, never through a shell; gives
  // the output kept. Throws Failure (git failed, its time ran out, output too
  // large) or ChildProcessError (the helper did not start). When git ends,
  // what the pipe holds is read and nothing git left behind is waited for.
  Task<std::string> run(std::vector<std::string> arguments, RunOptions options) const;

  // Splits "-z" output; see GitOutputReader::nulFields.
  static std::vector<std::string> nulFields(std::string_view output);

  // A fresh picture of the repository: three to six reading runs.
  Task<GitRepoStatusSnapshot> status() const;
  // The repository's top level, links resolved; "No Git repository.".
  Task<std::filesystem::path> repositoryRoot() const;
  // Line counts of the working tree (or, `cached`, the index) per path
  // relative to the project folder; empty on any failure.
  Task<std::map<std::string, GitLineCounts>> numstat(bool cached) const;
  // Lines of the untracked regular file at `path` (not a link, not a FIFO)
  // of at most 64 KiB that holds no NUL byte.
  std::optional<std::int64_t> untrackedLineCount(std::string_view path) const;

  // Answers one device request, always from a fresh snapshot. Refusals and
  // failures are thrown; the caller turns their text into the reply's error.
  Task<GitOperationResult> perform(GitOperationRequest request) const;
  // perform() on `worker`'s loop, awaited from the caller's own loop. The task
  // owns a copy of the service, so the caller may go first.
  Task<GitOperationResult> performOn(EventLoop& worker, GitOperationRequest request) const;
  // The git arguments of a commit, branch switch or creation, pull or push.
  Task<std::vector<std::string>> mutationArguments(GitOperationRequest request,
                                                   GitRepoStatusSnapshot status) const;

  // The repository's worktrees as git lists them, the main checkout first.
  Task<std::vector<GitWorktreeSummary>> listWorktrees() const;
  // Adds a worktree of the repository in a new folder
  // "<codexHome>/worktrees/<6 hex>/<repository name>" on `branch` (made at
  // HEAD unless it exists; "codex/" put in front of a bare name, a random
  // "codex/wt-<same 6 hex>" when none is given), then copies the files
  // ".worktreeinclude" lists. Gives the new folder.
  Task<std::filesystem::path> createWorktree(std::optional<std::string> branch) const;
  // Copies into `worktree` what `root`'s ".worktreeinclude" lists and the
  // worktree lacks (files git does not track). Nothing is read outside the
  // root nor written outside the worktree: sources are checked with their
  // links resolved, destinations are made through folder descriptors that
  // follow no link, and links inside copied folders are left out. Never
  // fails; what cannot be copied is skipped.
  static void copyWorktreeIncludes(const std::filesystem::path& root, const std::filesystem::path& worktree);

  // The content of a file of the repository, at most 512 KiB of it, for a path
  // relative to the project folder or to the top level.
  Task<GitOperationResult> readFile(std::string path) const;
  // The short diff of one listed commit or one changed file (`entry`).
  Task<GitOperationResult> diff(GitOperationRequest request, GitRepoStatusSnapshot status,
                                std::optional<GitFileStatusEntry> entry) const;
  // The whole diff of a commit, a file or the working tree, up to 1800 KiB.
  Task<GitOperationResult> fullDiff(GitOperationRequest request, GitRepoStatusSnapshot status) const;

 private:
  Task<bool> hasCommit() const;
  Task<std::string> untrackedDiff(std::string path, std::size_t limit) const;

  std::filesystem::path directory_;
  std::filesystem::path helper_;
  std::filesystem::path codexHome_;
};

}  // namespace hx
