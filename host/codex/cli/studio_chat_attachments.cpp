#include "host/codex/cli/studio_chat_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/platform_file_error.h"
#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/protocol/clipboard_file_sink.h"
#include "host/files/downloads_folder.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger attachmentsLog("codex");

using AttachmentFileCode = PlatformFileError::Code;

// Entries are private to the user, in a private folder.
constexpr mode_t kIndexFolderMode = 0700;
constexpr mode_t kEntryFileMode = 0600;

// The path without "." and ".." steps and without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

[[noreturn]] void refuseRegistration(const std::string& why) {
  throw PlatformFileError(AttachmentFileCode::fileWriteInvalidFileName, "chat attachment refused: " + why);
}

[[noreturn]] void noSuchAttachment(const Uuid& id, const std::string& why) {
  throw PlatformFileError(AttachmentFileCode::noSuchFile, "chat attachment " + id.toString() + ": " + why);
}

}  // namespace

StudioChatAttachments::FileIdentity StudioChatAttachments::FileIdentity::ofFile(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO planted under the name cannot hold the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) {
      throw PlatformFileError(AttachmentFileCode::fileReadUnknown, path.string() + " is a symbolic link");
    }
    throw FileError("cannot open", path, errno);
  }
  return ofDescriptor(fd.get(), path);
}

StudioChatAttachments::FileIdentity StudioChatAttachments::FileIdentity::ofDescriptor(
    int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw FileError("cannot inspect", path, errno);
  if (!S_ISREG(info.st_mode)) {
    throw PlatformFileError(AttachmentFileCode::fileReadUnknown, path.string() + " is not a regular file");
  }
  const double unixSeconds =
      static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  return FileIdentity{
      .volume = static_cast<std::uint64_t>(info.st_dev),
      .inode = static_cast<std::uint64_t>(info.st_ino),
      .size = static_cast<std::int64_t>(info.st_size),
      .modified = WallTime::fromUnixSeconds(unixSeconds),
  };
}

Json StudioChatAttachments::FileIdentity::toJson() const {
  return JsonObjectWriter().put("volume", volume).put("inode", inode).put("size", size).put("modified", modified).take();
}

StudioChatAttachments::FileIdentity StudioChatAttachments::FileIdentity::fromJson(const Json& json) {
  const JsonObjectReader r(json, "StudioChatAttachments.FileIdentity");
  return FileIdentity{
      .volume = r.required<std::uint64_t>("volume"),
      .inode = r.required<std::uint64_t>("inode"),
      .size = r.required<std::int64_t>("size"),
      .modified = r.required<WallTime>("modified"),
  };
}

Json StudioChatAttachments::Entry::toJson() const {
  return JsonObjectWriter()
      .put("room", room)
      .put("project", project)
      .put("thread", thread)
      .put("files", files)
      .put("metadata", metadata)
      .put("caption", caption)
      .put("identities", identities)
      .take();
}

StudioChatAttachments::Entry StudioChatAttachments::Entry::fromJson(const Json& json) {
  const JsonObjectReader r(json, "StudioChatAttachments.Entry");
  return Entry{
      .room = r.required<Uuid>("room"),
      .project = r.required<std::string>("project"),
      .thread = r.optional<std::string>("thread"),
      .files = r.required<std::vector<std::string>>("files"),
      .metadata = r.required<ChatAttachmentMeta>("metadata"),
      .caption = r.optional<std::string>("caption"),
      .identities = r.optional<std::vector<FileIdentity>>("identities"),
  };
}

std::filesystem::path StudioChatAttachments::defaultDownloadsDirectory(const Folders& folders) {
  return DownloadsFolder::in(folders.downloads);
}

std::filesystem::path StudioChatAttachments::defaultIndexDirectory(const Folders& folders) {
  return folders.data / "Halvix" / "ChatAttachments";
}

StudioChatAttachments StudioChatAttachments::forFolders(const Folders& folders) {
  return StudioChatAttachments{defaultDownloadsDirectory(folders), defaultIndexDirectory(folders)};
}

ChatAttachmentMeta StudioChatAttachments::registerFiles(const std::vector<std::filesystem::path>& files,
                                                        const std::vector<std::string>& names, const Uuid& id,
                                                        const Uuid& room, const std::string& project,
                                                        const std::optional<std::string>& thread,
                                                        const std::optional<std::string>& caption) const {
  if (files.empty()) refuseRegistration("no files");
  if (names.size() != files.size()) refuseRegistration("the names do not match the files");
  const std::filesystem::path folder = standardized(downloads);
  for (const auto& file : files) {
    if (!ClipboardFileSink::validName(file.filename().string())) refuseRegistration("a file name is not valid");
    if (standardized(file).parent_path() != folder) refuseRegistration("a file is not in the downloads folder");
  }
  std::vector<FileIdentity> identities;
  std::int64_t totalBytes = 0;
  for (const auto& file : files) {
    identities.push_back(FileIdentity::ofFile(file));
    totalBytes += identities.back().size;
  }
  ChatAttachmentMeta metadata{
      .kind = kindOf(files),
      .names = names,
      .totalBytes = totalBytes,
      .localFiles = std::nullopt,
      .transferID = id,
  };
  Entry entry{
      .room = room,
      .project = project,
      .thread = thread,
      .files = {},
      .metadata = metadata,
      .caption = caption,
      .identities = std::move(identities),
  };
  for (const auto& file : files) entry.files.push_back(file.filename().string());
  writeEntry(entry, id);
  return metadata;
}

void StudioChatAttachments::writeEntry(const Entry& entry, const Uuid& id) const {
  createFolders(index, kIndexFolderMode);
  Folder::open(index).replace(id.toString(), bytesOf(encodeJson(entry)), kEntryFileMode);
}

std::optional<StudioChatAttachments::Entry> StudioChatAttachments::loadEntry(const Uuid& id) const {
  try {
    const Bytes content = Folder::open(index).read(id.toString());
    return decodeJson<Entry>(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void StudioChatAttachments::assignThread(const Uuid& id, const Uuid& room, const std::string& thread) const {
  auto entry = loadEntry(id);
  if (!entry || entry->room != room || entry->thread == thread) return;
  entry->thread = thread;
  try {
    writeEntry(*entry, id);
  } catch (const std::exception& e) {
    attachmentsLog.warning("cannot name the thread of chat attachment " + id.toString() + ": " + e.what());
  }
}

std::vector<StudioChatAttachments::ResolvedFile> StudioChatAttachments::resolveFiles(
    const Uuid& id, const Uuid& room, const std::string& project, const std::optional<std::string>& thread) const {
  const auto entry = loadEntry(id);
  if (!entry) noSuchAttachment(id, "no readable entry");
  const bool sameRoom = entry->room == room;
  const bool sameThread = thread && entry->thread && *thread == *entry->thread;
  if (entry->project != project || !(sameRoom || sameThread)) noSuchAttachment(id, "not reachable from this room");
  std::vector<ResolvedFile> resolved;
  for (std::size_t i = 0; i < entry->files.size(); ++i) {
    const std::string& name = entry->files[i];
    if (!ClipboardFileSink::validName(name)) {
      throw PlatformFileError(AttachmentFileCode::fileReadInvalidFileName,
                              "chat attachment " + id.toString() + " names a file that is not a plain name");
    }
    const std::filesystem::path path = downloads / name;
    const FileIdentity identity = FileIdentity::ofFile(path);
    if (entry->identities &&
        (i >= entry->identities->size() || (*entry->identities)[i] != identity)) {
      noSuchAttachment(id, path.string() + " changed since it was received");
    }
    resolved.push_back(ResolvedFile{path, identity});
  }
  return resolved;
}

}  // namespace hx
