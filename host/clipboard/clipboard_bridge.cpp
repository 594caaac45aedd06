#include "host/clipboard/clipboard_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/base/posix_file.h"
#include "core/codec/uuid.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/protocol_limits.h"
#include "host/clipboard/plain_file.h"

namespace hx::ClipboardBridge {
namespace {

constexpr mode_t kStagingFolderMode = 0700;
constexpr mode_t kStagedFileMode = 0644;
constexpr std::size_t kFileReadPiece = 64 * 1024;

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// readFiles on a thread of its own, so that 32 MiB of reading never holds up
// the loop; the awaiting task resumes on its loop.
Task<ClipboardContent> readFilesOffLoop(std::vector<std::filesystem::path> files) {
  Completion<ClipboardContent> loaded;
  std::thread([files = std::move(files), loaded]() mutable {
    try {
      loaded.resolve(readFiles(files));
    } catch (...) {
      loaded.fail(std::current_exception());
    }
  }).detach();
  co_return co_await loaded;
}

}  // namespace

std::filesystem::path stagingRoot(const std::filesystem::path& temporaryFolder) {
  return temporaryFolder / stagingFolderName;
}

Task<std::optional<ClipboardContent>> read(Pasteboard& board) {
  std::vector<std::filesystem::path> files = co_await board.readFileURLs();
  if (!files.empty()) co_return co_await readFilesOffLoop(std::move(files));
  std::optional<std::string> text = co_await board.readText();
  if (!text) co_return std::nullopt;
  co_return ClipboardContent::text(std::move(*text));
}

ClipboardContent readFiles(const std::vector<std::filesystem::path>& files) {
  if (files.empty() || files.size() > ClipboardContent::maximumFileCount) {
    throw ConnectionFault::oversizedMessage();
  }
  std::int64_t total = 0;
  ClipboardContent::Files loaded;
  for (const auto& file : files) {
    loaded.push_back(readFile(file, ProtocolLimits::clipboardFileBytes - total));
    total += static_cast<std::int64_t>(loaded.back().data.size());
  }
  ClipboardContent content = ClipboardContent::files(std::move(loaded));
  content.validate();
  return content;
}

ClipboardFile readFile(const std::filesystem::path& file, std::int64_t budget) {
  if (plainFileSize(file) > budget) throw ConnectionFault::unavailable("Files must be under 32 MiB.");
  const PlainFile opened = PlainFile::open(file);

  // One byte past the budget tells a file that grew while it was read.
  const auto limit = static_cast<std::size_t>(budget) + 1;
  Bytes data;
  data.reserve(std::min(limit, static_cast<std::size_t>(opened.size) + 1));
  while (data.size() < limit) {
    const std::size_t had = data.size();
    data.resize(std::min(limit, had + kFileReadPiece));
    const ssize_t got = ::read(opened.fd.get(), data.data() + had, data.size() - had);
    if (got < 0 && errno == EINTR) {
      data.resize(had);
      continue;
    }
    if (got < 0) throw FileError("cannot read", file, errno);
    data.resize(had + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (data.size() > static_cast<std::size_t>(budget)) throw ConnectionFault::oversizedMessage();
  return ClipboardFile(file.filename().string(), std::move(data));
}

std::vector<std::filesystem::path> write(const ClipboardContent& content, Pasteboard& board,
                                         const std::filesystem::path& root, WallTime now) {
  content.validate();
  if (const std::string* text = content.asText()) {
    if (!board.writeText(*text)) throw ConnectionFault::unavailable("Couldn't copy.");
    return {};
  }

  createFolders(root, kStagingFolderMode);
  pruneStaging(root, now);
  if (root.filename() == stagingFolderName)
    pruneFormerStaging(root.parent_path() / formerStagingFolderName, now);
  const std::string name = Uuid::random().toString();
  const Folder parent = Folder::open(root);
  parent.makeFolder(name, kStagingFolderMode);
  std::vector<std::filesystem::path> staged;
  try {
    const Folder folder = parent.openFolder(name);
    for (const ClipboardFile& file : *content.asFiles()) {
      folder.replace(file.name, file.data, kStagedFileMode);
      staged.push_back(folder.path() / file.name);
    }
  } catch (...) {
    removeQuietly(root / name);
    throw;
  }
  if (!board.writeFileURLs(staged)) {
    removeQuietly(root / name);
    throw ConnectionFault::unavailable("Couldn't copy files.");
  }
  return staged;
}

void pruneStaging(const std::filesystem::path& root, WallTime now) {
  std::vector<std::string> names;
  std::optional<Folder> folder;
  try {
    folder = Folder::open(root);
    names = folder->names();
  } catch (const FileError&) {
    return;
  }
  // Linux file systems do not all keep a creation time; a staging entry is
  // written once, so its last change is its creation, and an entry still
  // being written is never taken for stale.
  const WallTime oldest = now - stagingLifetime;
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(folder->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const double changed = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    if (WallTime::fromUnixSeconds(changed) < oldest) removeQuietly(root / name);
  }
}

void pruneFormerStaging(const std::filesystem::path& formerRoot, WallTime now) {
  pruneStaging(formerRoot, now);
  // Removes only an empty folder: anything younger than the lifetime keeps it.
  std::error_code ignored;
  std::filesystem::remove(formerRoot, ignored);
}

}  // namespace hx::ClipboardBridge
