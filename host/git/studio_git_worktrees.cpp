// Worktrees of the repository: the list git keeps, and new ones below Codex's
// home with the untracked files ".worktreeinclude" asks for copied in.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/base/posix_file.h"
#include "core/base/random.h"
#include "core/codec/hex.h"
#include "core/codec/unicode_text.h"
#include "host/git/git_output_reader.h"
#include "host/git/studio_git_service.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

namespace fs = std::filesystem;

const Logger worktreeLog("git");

constexpr std::size_t tokenCharacters = 6;
constexpr std::size_t copyChunk = 65536;

// Six random lowercase hex digits: the new worktree's folder, and its branch
// when none is given.
std::string worktreeToken() { return lowerHex(randomBytes(tokenCharacters / 2)); }

std::string worktreeBranchName(const std::optional<std::string>& branch, const std::string& token) {
  const std::string trimmed(Unicode::trimWhitespaceAndNewlines(branch.value_or("")));
  if (trimmed.empty()) return "codex/wt-" + token;
  if (trimmed.starts_with("codex/") || trimmed.find('/') != std::string::npos) return trimmed;
  return "codex/" + trimmed;
}

// The components of an include line, "." and empty ones dropped; none for a
// line that names nothing below the folder.
std::vector<std::string> includeComponents(std::string_view line) {
  std::vector<std::string> components;
  for (;;) {
    const auto slash = line.find('/');
    const std::string_view piece = line.substr(0, slash);
    if (!piece.empty() && piece != ".") components.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    line.remove_prefix(slash + 1);
  }
  return components;
}

// The entry `name` of the folder, its link not followed; nothing when there
// is none (or it cannot be looked at).
std::optional<struct stat> entryNamed(const Folder& folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

void copyFileInto(const Folder& from, const std::string& name, const Folder& to, const std::string& target) {
  UniqueFd source(::openat(from.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source) throw FileError("cannot open", from.path() / name, errno);
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) throw FileError("cannot inspect", from.path() / name, errno);
  if (!S_ISREG(info.st_mode)) return;
  UniqueFd copy = to.createFile(target, info.st_mode & 0777);
  char buffer[copyChunk];
  for (;;) {
    const ssize_t count = ::read(source.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    std::error_code failure;
    if (count < 0) {
      failure = std::error_code(errno, std::generic_category());
    } else if (count == 0) {
      failure = std::error_code(copy.close(), std::generic_category());
      if (!failure) return;
    } else {
      failure = writeAll(copy.get(), ByteView(reinterpret_cast<const std::uint8_t*>(buffer),
                                              static_cast<std::size_t>(count)));
      if (!failure) continue;
    }
    // No half copy stays behind to pass for the file.
    ::unlinkat(to.fd(), target.c_str(), 0);
    throw FileError("cannot copy", from.path() / name, failure.value());
  }
}

// Copies the folder `name` with its files and folders; links inside it, and
// anything that is neither file nor folder, are left out.
void copyFolderInto(const Folder& from, const std::string& name, const Folder& to, const std::string& target) {
  const Folder source = from.openFolder(name);
  to.makeFolder(target, 0777);
  const Folder copy = to.openFolder(target);
  for (const std::string& entry : source.names()) {
    const auto info = entryNamed(source, entry);
    if (!info) continue;
    try {
      if (S_ISREG(info->st_mode)) {
        copyFileInto(source, entry, copy, entry);
      } else if (S_ISDIR(info->st_mode)) {
        copyFolderInto(source, entry, copy, entry);
      }
    } catch (const FileError& error) {
      worktreeLog.warning(std::string("worktree include not copied: ") + error.what());
    }
  }
}

// One include line, already checked for its form.
void copyInclude(const fs::path& root, const fs::path& worktree, const std::vector<std::string>& components) {
  fs::path relative;
  for (const auto& component : components) relative /= component;

  // The source, links on the way resolved, must still be inside the root;
  // a link in the line's own place is never copied.
  const fs::path source = root / relative;
  struct stat own {};
  if (::lstat(source.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) return;
  std::error_code error;
  const fs::path resolvedSource = fs::canonical(source, error);
  const std::string rootPrefix = root.string() + "/";
  if (error || !resolvedSource.string().starts_with(rootPrefix)) return;

  // Anything already in the worktree's place, a tracked link included, stays.
  const fs::path destination = worktree / relative;
  struct stat existing {};
  if (::lstat(destination.c_str(), &existing) == 0 || errno != ENOENT) return;

  // Both sides are reached through folder descriptors that follow no link,
  // so neither a link planted on the way nor one swapped in meanwhile takes
  // a read or a write out of its tree.
  Folder from = Folder::open(root);
  const std::string sourceRest = resolvedSource.string().substr(rootPrefix.size());
  const std::vector<std::string> sourceParts = includeComponents(sourceRest);
  for (std::size_t i = 0; i + 1 < sourceParts.size(); ++i) from = from.openFolder(sourceParts[i]);
  Folder to = Folder::open(worktree);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (!to.contains(components[i])) to.makeFolder(components[i], 0777);
    to = to.openFolder(components[i]);
  }
  const auto info = entryNamed(from, sourceParts.back());
  if (!info) return;
  if (S_ISREG(info->st_mode)) {
    copyFileInto(from, sourceParts.back(), to, components.back());
  } else if (S_ISDIR(info->st_mode)) {
    copyFolderInto(from, sourceParts.back(), to, components.back());
  }
}

}  // namespace

Task<std::vector<GitWorktreeSummary>> StudioGitService::listWorktrees() const {
  const std::vector<std::string> arguments{"worktree", "list", "--porcelain", "-z"};
  const std::string output = co_await run(arguments, RunOptions::reading());
  co_return GitOutputReader::readWorktrees(output);
}

Task<std::filesystem::path> StudioGitService::createWorktree(std::optional<std::string> branch) const {
  const fs::path root = co_await repositoryRoot();
  const std::string token = worktreeToken();
  const std::string name = worktreeBranchName(branch, token);
  // A name given with a leading "-" is refused even though the "codex/" put
  // in front would hide it: it was meant as an option.
  const bool givenAsOption = Unicode::trimWhitespaceAndNewlines(branch.value_or("")).starts_with('-');
  if (givenAsOption || name.starts_with('-') || name.size() > worktreeBranchBytes || GitOutputReader::holdsNul(name)) {
    throw Failure("Invalid branch name.");
  }
  const std::vector<std::string> check{"check-ref-format", "refs/heads/" + name};
  try {
    co_await run(check, RunOptions::reading());
  } catch (const Failure&) {
    throw Failure("Invalid branch name.");
  }

  const fs::path tokenFolder = fs::absolute(codexHome()) / "worktrees" / token;
  createFolders(tokenFolder, 0777);
  const fs::path folder = tokenFolder / root.filename();

  bool exists = true;
  const std::vector<std::string> lookup{"show-ref", "--verify", "--quiet", "refs/heads/" + name};
  try {
    co_await run(lookup, RunOptions::reading());
  } catch (const Failure&) {
    exists = false;
  }
  std::vector<std::string> add;
  if (exists) {
    add = {"worktree", "add", "--", folder.string(), name};
  } else {
    add = {"worktree", "add", "-b", name, "--", folder.string(), "HEAD"};
  }
  co_await run(std::move(add), RunOptions::changing());
  copyWorktreeIncludes(root, folder);
  co_return folder;
}

void StudioGitService::copyWorktreeIncludes(const std::filesystem::path& root, const std::filesystem::path& worktree) {
  std::error_code error;
  const fs::path resolvedRoot = fs::canonical(root, error);
  if (error) return;
  const fs::path resolvedWorktree = fs::canonical(worktree, error);
  if (error) return;
  std::string text;
  try {
    const Bytes bytes = Folder::open(resolvedRoot).read(".worktreeinclude");
    text.assign(bytes.begin(), bytes.end());
  } catch (const FileError&) {
    return;
  }
  if (!Unicode::isValidUtf8(text)) return;

  std::string_view rest = text;
  for (std::size_t index = 0; index < worktreeIncludeLines && !rest.empty(); ++index) {
    const auto end = rest.find_first_of("\r\n");
    const std::string_view raw = rest.substr(0, end);
    // "\r\n" is one line break.
    rest.remove_prefix(end == std::string_view::npos ? rest.size()
                                                     : end + (rest.substr(end).starts_with("\r\n") ? 2 : 1));
    const std::string_view line = Unicode::trimWhitespaceAndNewlines(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with('/') || line.find("..") != std::string_view::npos ||
        line.find_first_of("*?") != std::string_view::npos) {
      continue;
    }
    const std::vector<std::string> components = includeComponents(line);
    if (components.empty()) continue;
    try {
      copyInclude(resolvedRoot, resolvedWorktree, components);
    } catch (const FileError& failure) {
      worktreeLog.warning(std::string("worktree include not copied: ") + failure.what());
    }
  }
}

}  // namespace hx
