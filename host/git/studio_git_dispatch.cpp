// Device requests: routed by action, every change guarded by the snapshot
// version the device last saw.

#include <algorithm>

#include "core/codec/unicode_text.h"
#include "host/git/git_output_reader.h"
#include "host/git/studio_git_service.h"

namespace hx {

namespace {

using Action = GitOperationRequest::Action;

constexpr std::size_t branchNameBytes = 255;
constexpr std::size_t commitMessageBytes = 4000;

// Checks that need no git; git's own check-ref-format follows.
bool plausibleBranchName(const std::optional<std::string>& branch) {
  return branch && !branch->empty() && !branch->starts_with('-') && branch->size() <= branchNameBytes &&
         !GitOutputReader::holdsNul(*branch);
}

}  // namespace

Task<GitOperationResult> StudioGitService::perform(GitOperationRequest request) const {
  // A folder that is no usable repository fails here, whatever was asked.
  GitRepoStatusSnapshot snapshot = co_await status();
  switch (request.action) {
    case Action::status: {
      GitOperationResult result;
      result.status = std::move(snapshot);
      co_return result;
    }
    case Action::listWorktrees: {
      GitOperationResult result;
      result.worktrees = co_await listWorktrees();
      co_return result;
    }
    case Action::createWorktree: {
      const std::filesystem::path created = co_await createWorktree(request.branch);
      GitOperationResult result;
      result.createdWorktreePath = created.string();
      // The worktree is made whatever the list says; a failed list is empty.
      std::vector<GitWorktreeSummary> worktrees;
      try {
        worktrees = co_await listWorktrees();
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
      }
      result.worktrees = std::move(worktrees);
      co_return result;
    }
    case Action::readFile: {
      const std::string path(Unicode::trimWhitespaceAndNewlines(request.path.value_or("")));
      if (path.empty()) throw Failure("Choose a file.");
      co_return co_await readFile(path);
    }
    case Action::fullDiff:
      co_return co_await fullDiff(std::move(request), std::move(snapshot));
    default:
      break;
  }

  std::optional<GitFileStatusEntry> entry;
  if (request.path) {
    const auto found = std::find_if(snapshot.files.begin(), snapshot.files.end(),
                                    [&](const GitFileStatusEntry& file) { return file.path == *request.path; });
    if (found == snapshot.files.end()) throw Failure("File changed. Refresh.");
    entry = *found;
  }
  if (request.action == Action::diff) {
    co_return co_await diff(std::move(request), std::move(snapshot), std::move(entry));
  }

  if (request.expectedVersion != snapshot.version) throw Failure("Repository changed. Refresh.");
  const std::string pathspec = entry ? entry->path : ".";
  std::vector<std::string> arguments;
  if (request.action == Action::stage) {
    arguments = {"add", "-A", "--", pathspec};
  } else if (request.action == Action::unstage) {
    const bool committed = co_await hasCommit();
    if (committed) {
      arguments = {"restore", "--staged", "--", pathspec};
    } else {
      arguments = {"rm", "-r", "--cached", "-f", "--ignore-unmatch", "--", pathspec};
    }
  } else {
    if (!snapshot.isRoot) throw Failure("Open the repository root.");
    arguments = co_await mutationArguments(std::move(request), std::move(snapshot));
  }
  co_await run(std::move(arguments), RunOptions::changing());
  co_return GitOperationResult{};
}

Task<std::vector<std::string>> StudioGitService::mutationArguments(GitOperationRequest request,
                                                                   GitRepoStatusSnapshot status) const {
  switch (request.action) {
    case Action::switchBranch:
    case Action::createBranch: {
      if (!plausibleBranchName(request.branch)) throw Failure("Invalid branch name.");
      const std::string branch = *request.branch;
      const std::vector<std::string> check{"check-ref-format", "refs/heads/" + branch};
      try {
        co_await run(check, RunOptions::reading());
      } catch (const Failure&) {
        throw Failure("Invalid branch name.");
      }
      if (request.action == Action::createBranch) co_return std::vector<std::string>{"switch", "-c", branch};
      // A name only a remote has is never made into a new tracking branch.
      if (std::find(status.branches.begin(), status.branches.end(), branch) == status.branches.end()) {
        throw Failure("Branch changed. Refresh.");
      }
      co_return std::vector<std::string>{"switch", "--no-guess", "--", branch};
    }
    case Action::commit: {
      const std::string message(Unicode::trimWhitespaceAndNewlines(request.message.value_or("")));
      const bool staged = std::any_of(status.files.begin(), status.files.end(),
                                      [](const GitFileStatusEntry& entry) { return entry.hasStagedChange(); });
      if (message.empty() || message.size() > commitMessageBytes || GitOutputReader::holdsNul(message) || !staged) {
        throw Failure("Stage files and add a message.");
      }
      co_return std::vector<std::string>{"commit", "-m", message};
    }
    case Action::pull:
    case Action::push: {
      if (!status.upstream) throw Failure("No upstream branch.");
      if (request.action == Action::pull) co_return std::vector<std::string>{"pull", "--ff-only", "--no-rebase"};
      const std::vector<std::string> lookup{"for-each-ref", "--format=%(upstream:remotename)%00%(upstream:remoteref)",
                                            "refs/heads/" + status.branch};
      const std::string output = co_await run(lookup, RunOptions::reading());
      const auto target = GitOutputReader::readPushTarget(output);
      if (!target) throw Failure("No upstream branch.");
      co_return std::vector<std::string>{"push", "--no-force", "--no-follow-tags", "--", target->first,
                                         "HEAD:" + target->second};
    }
    default:
      throw Failure("Unavailable.");
  }
}

}  // namespace hx
