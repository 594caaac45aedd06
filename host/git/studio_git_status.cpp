// The status snapshot: root, status, line counts, refs and recent history.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/posix_file.h"
#include "core/codec/base64.h"
#include "core/trust/crypto.h"
#include "host/git/git_output_reader.h"
#include "host/git/studio_git_service.h"
#include "platform/runtime/child_process.h"

namespace hx {

namespace {

constexpr const char* commitsShown = "28";

// The path with links resolved, or nothing when it does not exist.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto real = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return real;
}

std::string withTrailingSlash(std::string path) {
  if (!path.ends_with('/')) path += '/';
  return path;
}

// The project folder's place inside the repository: "" at the top level, else
// "app/ios/".
std::string projectPrefix(const std::filesystem::path& root, const std::filesystem::path& directory) {
  const auto project = resolved(directory);
  if (!project) throw StudioGitFailure("Project moved. Choose again.");
  if (*project == root) return {};
  const std::string rootPrefix = withTrailingSlash(root.string());
  const std::string path = project->string();
  if (!path.starts_with(rootPrefix)) throw StudioGitFailure("Project moved. Choose again.");
  return withTrailingSlash(path.substr(rootPrefix.size()));
}

// Up to `limit` + 1 bytes of a regular file opened without following a link,
// so a link swapped in after a check is refused and a FIFO never blocks.
std::optional<std::string> smallRegularFile(const std::filesystem::path& path, std::int64_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > limit) return std::nullopt;
  std::string data;
  char chunk[16384];
  while (data.size() <= static_cast<std::size_t>(limit)) {
    const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return data;
    data.append(chunk, static_cast<std::size_t>(count));
  }
  return std::nullopt;  // it grew past the limit while read
}

}  // namespace

Task<std::filesystem::path> StudioGitService::repositoryRoot() const {
  const std::vector<std::string> arguments{"rev-parse", "--show-toplevel"};
  std::string output;
  try {
    output = co_await run(arguments, RunOptions::reading());
  } catch (const Failure&) {
    throw Failure("No Git repository.");
  } catch (const ChildProcessError&) {
    // git cannot start in a folder that is gone or is no folder: there is no
    // repository to speak of. A helper that cannot start is another matter.
    std::error_code error;
    if (!std::filesystem::is_directory(directory_, error)) throw Failure("No Git repository.");
    throw;
  }
  const auto topLevel = GitOutputReader::readTopLevel(output);
  const auto root = topLevel ? resolved(*topLevel) : std::nullopt;
  if (!root) throw Failure("No Git repository.");
  co_return *root;
}

Task<std::map<std::string, GitLineCounts>> StudioGitService::numstat(bool cached) const {
  std::vector<std::string> arguments{"diff", "--numstat", "-z", "--no-renames", "--relative"};
  if (cached) arguments.push_back("--cached");
  arguments.push_back("--");
  arguments.push_back(".");
  std::string output;
  try {
    output = co_await run(std::move(arguments), RunOptions::reading());
  } catch (const Cancelled&) {
    throw;
  } catch (const Error&) {
    co_return std::map<std::string, GitLineCounts>{};
  }
  co_return GitOutputReader::readNumstat(output);
}

std::optional<std::int64_t> StudioGitService::untrackedLineCount(std::string_view path) const {
  const std::filesystem::path file = directory_ / std::filesystem::path(path);
  // A link or a FIFO gets no count: only the file itself is read.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > untrackedCountLimit) {
    return std::nullopt;
  }
  const auto data = smallRegularFile(file, untrackedCountLimit);
  if (!data) return std::nullopt;
  return GitOutputReader::lineCount(*data);
}

Task<GitRepoStatusSnapshot> StudioGitService::status() const {
  GitRepoStatusSnapshot snapshot;
  const std::filesystem::path root = co_await repositoryRoot();
  const std::string prefix = projectPrefix(root, directory_);
  snapshot.isRoot = prefix.empty();
  snapshot.name = root.filename().string();

  const std::vector<std::string> statusArguments{
      "status", "--porcelain=v2", "-z", "--branch", "--no-renames", "--untracked-files=all", "--", "."};
  const std::string raw = co_await run(statusArguments, RunOptions::reading());
  snapshot.version = base64Encode(crypto::sha256(bytesOf(raw)));
  GitOutputReader::StatusReading reading = GitOutputReader::readStatus(raw, prefix);
  snapshot.branch = reading.branch;
  snapshot.upstream = reading.upstream;
  snapshot.tracking = reading.tracking;
  snapshot.headOID = reading.headOID;
  snapshot.aheadCount = reading.aheadCount;
  snapshot.behindCount = reading.behindCount;

  const bool unstagedChanges = std::any_of(reading.files.begin(), reading.files.end(), [](const auto& entry) {
    return !entry.isUntracked() && entry.worktreeStatus != " ";
  });
  const bool stagedChanges = std::any_of(reading.files.begin(), reading.files.end(),
                                         [](const auto& entry) { return entry.hasStagedChange(); });
  std::map<std::string, GitLineCounts> unstaged;
  if (unstagedChanges) unstaged = co_await numstat(false);
  std::map<std::string, GitLineCounts> staged;
  if (stagedChanges) staged = co_await numstat(true);
  for (auto& entry : reading.files) {
    if (const auto found = staged.find(entry.path); found != staged.end()) {
      entry.stagedAdditions = found->second.additions;
      entry.stagedDeletions = found->second.deletions;
    }
    if (entry.isUntracked()) {
      if (const auto lines = untrackedLineCount(entry.path)) {
        entry.unstagedAdditions = *lines;
        entry.unstagedDeletions = 0;
      }
    } else if (const auto found = unstaged.find(entry.path); found != unstaged.end()) {
      entry.unstagedAdditions = found->second.additions;
      entry.unstagedDeletions = found->second.deletions;
    }
  }
  snapshot.files = std::move(reading.files);

  const std::vector<std::string> refsArguments{
      "for-each-ref", "--format=%(refname)%00%(objectname)%00%(*objectname)%00%(symref)", "refs/heads",
      "refs/remotes", "refs/tags"};
  const std::string refsOutput = co_await run(refsArguments, RunOptions::reading());
  GitOutputReader::RefsReading refs = GitOutputReader::readRefs(refsOutput, snapshot.branch, snapshot.headOID);
  snapshot.branches = std::move(refs.branches);

  if (reading.hasCommits) {
    std::vector<std::string> logArguments{"log", "--topo-order", "--parents", "-n", commitsShown, "-z",
                                          "--format=%H%x00%P%x00%an%x00%ct%x00%s"};
    if (snapshot.isRoot) {
      logArguments.insert(logArguments.end(), {"--branches", "--remotes", "--tags", "HEAD", "--"});
    } else {
      // A subfolder's own history on the current branch.
      logArguments.insert(logArguments.end(), {"HEAD", "--", "."});
    }
    const std::string logOutput = co_await run(std::move(logArguments), RunOptions::reading());
    snapshot.commits = GitOutputReader::readLog(logOutput, refs.badges);
  }
  co_return snapshot;
}

}  // namespace hx
