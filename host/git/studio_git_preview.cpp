// What a device reads: one file of the repository, and diffs of a file, a
// commit or the whole working tree.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/posix_file.h"
#include "core/codec/unicode_text.h"
#include "core/git/chat_patch.h"
#include "host/git/git_output_reader.h"
#include "host/git/studio_git_service.h"

namespace hx {

namespace {

// No external diff programs, no text conversion filters, no colour codes.
const std::vector<std::string> diffOptions{"--no-ext-diff", "--no-textconv", "--no-color"};

std::vector<std::string> withDiffOptions(std::vector<std::string> head) {
  head.insert(head.end(), diffOptions.begin(), diffOptions.end());
  return head;
}

void append(std::vector<std::string>& to, std::initializer_list<std::string> more) {
  to.insert(to.end(), more.begin(), more.end());
}

// `relative` below `base` with links resolved, when it exists and lies inside
// the repository (its root itself counts when `rootCounts`).
std::optional<std::filesystem::path> insideRepository(const std::filesystem::path& base, std::string_view relative,
                                                      const std::string& root, bool rootCounts) {
  std::error_code error;
  const auto real = std::filesystem::canonical(base / std::filesystem::path(relative), error);
  if (error) return std::nullopt;
  const std::string path = real.string();
  const std::string rootPrefix = root.ends_with('/') ? root : root + "/";
  if ((rootCounts && path == root) || path.starts_with(rootPrefix)) return real;
  return std::nullopt;
}

// The first `limit` + 1 bytes at most of the file at `path`, which was just
// resolved: opened without following a link (one swapped in since is
// refused) and without blocking (a FIFO is refused, not waited on).
std::string previewBytes(const std::filesystem::path& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw FileError("cannot open", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw FileError("cannot read", path, errno);
  if (!S_ISREG(info.st_mode)) throw StudioGitFailure("Can't preview this file.");
  std::string data;
  char chunk[16384];
  while (data.size() <= limit) {
    const std::size_t wanted = std::min(sizeof chunk, limit + 1 - data.size());
    const ssize_t count = ::read(fd.get(), chunk, wanted);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw FileError("cannot read", path, errno);
    if (count == 0) break;
    data.append(chunk, static_cast<std::size_t>(count));
  }
  return data;
}

}  // namespace

Task<GitOperationResult> StudioGitService::readFile(std::string path) const {
  if (path.starts_with('/') || GitOutputReader::holdsNul(path)) throw Failure("Invalid path.");
  const std::filesystem::path rootPath = co_await repositoryRoot();
  const std::string root = rootPath.string();
  std::optional<std::filesystem::path> chosen;
  std::error_code error;
  if (const auto project = std::filesystem::canonical(directory_, error); !error) {
    chosen = insideRepository(project, path, root, true);
  }
  // A path given from the top level, by a project in a subfolder.
  if (!chosen) chosen = insideRepository(rootPath, path, root, false);
  if (!chosen) throw Failure("File not found.");

  std::string data = previewBytes(*chosen, previewFileLimit);
  const bool cut = data.size() > previewFileLimit;
  if (cut) data.resize(previewFileLimit);
  if (GitOutputReader::holdsNul(data)) throw Failure("Can't preview binary files.");
  GitOperationResult result;
  result.filePath = path;
  result.fileContent = Unicode::replacingInvalidUtf8(data);
  if (cut) result.fileContent->append(previewTruncationNotice);
  co_return result;
}

Task<std::string> StudioGitService::untrackedDiff(std::string path, std::size_t limit) const {
  const std::filesystem::path file = directory_ / std::filesystem::path(path);
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) throw FileError("cannot read", file, errno);
  // A folder of untracked files, a FIFO or a device has no diff to show.
  if (!S_ISLNK(info.st_mode) && !S_ISREG(info.st_mode)) throw Failure("Can't preview this file.");
  // The whole file as added lines; git exits with 1 when there is any.
  std::vector<std::string> arguments = withDiffOptions({"diff"});
  append(arguments, {"--no-index", "--", "/dev/null", "./" + path});
  const RunOptions options{.outputLimit = limit, .acceptsExitOne = true, .allowsTruncation = true};
  co_return co_await run(std::move(arguments), options);
}

Task<GitOperationResult> StudioGitService::diff(GitOperationRequest request, GitRepoStatusSnapshot status,
                                                std::optional<GitFileStatusEntry> entry) const {
  const RunOptions preview{.outputLimit = ChatPatch::previewByteLimit, .allowsTruncation = true};
  std::string output;
  const bool listedCommit =
      request.commitID && std::any_of(status.commits.begin(), status.commits.end(),
                                      [&](const GitCommitEntry& commit) { return commit.id == *request.commitID; });
  if (listedCommit) {
    std::vector<std::string> arguments = withDiffOptions({"show", "--format=", "--first-parent"});
    append(arguments, {*request.commitID, "--", "."});
    output = co_await run(std::move(arguments), preview);
  } else if (!entry) {
    throw Failure("Choose a file or commit.");
  } else if (entry->isUntracked()) {
    output = co_await untrackedDiff(entry->path, ChatPatch::previewByteLimit);
  } else {
    std::vector<std::string> arguments = withDiffOptions({"diff"});
    if (request.staged) arguments.push_back("--cached");
    append(arguments, {"--", entry->path});
    output = co_await run(std::move(arguments), preview);
  }
  GitOperationResult result;
  result.diff = Unicode::replacingInvalidUtf8(output);
  co_return result;
}

Task<GitOperationResult> StudioGitService::fullDiff(GitOperationRequest request, GitRepoStatusSnapshot status) const {
  const RunOptions whole{.outputLimit = fullDiffLimit, .allowsTruncation = true};
  std::string output;
  const bool hasPath = request.path && !request.path->empty();
  if (request.commitID && !request.commitID->empty()) {
    // The device's id is read as a revision whatever it looks like: an id
    // such as "--output=<file>" must not become an option of git show.
    std::vector<std::string> arguments = withDiffOptions({"show", "--format=", "--first-parent"});
    append(arguments, {"--end-of-options", *request.commitID, "--", request.path.value_or(".")});
    output = co_await run(std::move(arguments), whole);
  } else if (hasPath) {
    const std::string& path = *request.path;
    const bool untracked = std::any_of(status.files.begin(), status.files.end(), [&](const GitFileStatusEntry& entry) {
      return entry.path == path && entry.isUntracked();
    });
    if (untracked) {
      output = co_await untrackedDiff(path, fullDiffLimit);
    } else {
      std::vector<std::string> arguments = withDiffOptions({"diff"});
      bool againstHead = false;
      if (!request.staged) againstHead = co_await hasCommit();
      if (request.staged) {
        arguments.push_back("--cached");
      } else if (againstHead) {
        // Staged and unstaged changes of the file together.
        arguments.push_back("HEAD");
      }
      append(arguments, {"--", path});
      output = co_await run(std::move(arguments), whole);
    }
  } else {
    std::vector<std::string> arguments = withDiffOptions({"diff"});
    if (request.staged) arguments.push_back("--cached");
    append(arguments, {"--", "."});
    output = co_await run(std::move(arguments), whole);
  }
  GitOperationResult result;
  result.diff = Unicode::replacingInvalidUtf8(output);
  result.filePath = request.path;
  co_return result;
}

}  // namespace hx
