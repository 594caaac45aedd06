#pragma once

// The registry of files a device sent into a project chat as one attachment
// of one message. The received files stay in the downloads folder; for each
// attachment an entry file in the index folder records its room, project and
// Codex thread, the names of its files there, the metadata and caption shown
// in the chat, and an identity of every file (device, inode, size and
// modification time) taken at registration. Files are handed out again only
// while they are still exactly the registered ones.
//
// Names from a device never choose a path: display names stay metadata, an
// entry file is named by the attachment's UUID, and only a last component
// that passes ClipboardFileSink::validName is joined to the downloads folder.
// Files are opened without following a link, and each resolved path comes
// with the identity checked, so the sender can check that the file it opens
// is that one.
//
// No state and no lock: every call works on the files alone, entry writes
// replace the file atomically.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/chat/chat_attachment_kind.h"
#include "core/chat/chat_line.h"
#include "core/codec/json_fwd.h"
#include "core/codec/uuid.h"

namespace hx {

struct Folders;

struct StudioChatAttachments {
  static constexpr const auto& photoExtensions = ChatAttachmentKind::photoExtensions;
  static constexpr const auto& videoExtensions = ChatAttachmentKind::videoExtensions;

  // What makes a file the one registered.
  struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    WallTime modified;

    // The identity of the regular file at `path`, opened without following
    // a final link (a link fails with fileReadUnknown, as does anything but
    // a regular file); a file that cannot be opened throws FileError.
    static FileIdentity ofFile(const std::filesystem::path& path);
    // The identity of an open descriptor; `path` only names it in errors.
    static FileIdentity ofDescriptor(int fd, const std::filesystem::path& path);

    Json toJson() const;
    static FileIdentity fromJson(const Json& json);
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };

  struct Entry {
    Uuid room;
    std::string project;
    std::optional<std::string> thread;
    // Names inside the downloads folder, in transfer order.
    std::vector<std::string> files;
    ChatAttachmentMeta metadata;
    std::optional<std::string> caption;
    // One per file, in the order of `files`; absent in entries without them.
    std::optional<std::vector<FileIdentity>> identities;

    Json toJson() const;
    static Entry fromJson(const Json& json);
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // A file handed out, with the identity it had when it was checked.
  struct ResolvedFile {
    std::filesystem::path path;
    FileIdentity identity;
    friend bool operator==(const ResolvedFile&, const ResolvedFile&) = default;
  };

  // Where received chat files lie: <downloads>/"Halvix Remote" (DownloadsFolder).
  static std::filesystem::path defaultDownloadsDirectory(const Folders& folders);
  // Where entries lie: <data>/"Halvix"/"ChatAttachments".
  static std::filesystem::path defaultIndexDirectory(const Folders& folders);
  static StudioChatAttachments forFolders(const Folders& folders);

  std::filesystem::path downloads;
  std::filesystem::path index;

  // Registers received `files` (each directly inside `downloads`) with the
  // device's display `names`, one per file, as the attachment `id`, and
  // gives its metadata once the entry is written. Refusals throw
  // PlatformFileError fileWriteInvalidFileName and write nothing; the
  // identities' errors are thrown as they are.
  ChatAttachmentMeta registerFiles(const std::vector<std::filesystem::path>& files,
                                   const std::vector<std::string>& names, const Uuid& id, const Uuid& room,
                                   const std::string& project, const std::optional<std::string>& thread,
                                   const std::optional<std::string>& caption) const;
  // Writes the entry of `id`, creating the index folder (0700) when needed.
  // Throws FileError.
  void writeEntry(const Entry& entry, const Uuid& id) const;
  // The entry of `id`; nothing when it is missing or unreadable.
  std::optional<Entry> loadEntry(const Uuid& id) const;
  // Names the Codex thread of an entry of `room`; anything else (no entry,
  // another room, the same thread, a failed write) changes nothing.
  void assignThread(const Uuid& id, const Uuid& room, const std::string& thread) const;
  // The attachment's files for a caller in `room` of `project` (or in
  // another room bound to the entry's thread), each still exactly as
  // registered. Throws PlatformFileError noSuchFile when the entry is
  // missing, not reachable from there, or a file changed;
  // fileReadInvalidFileName for a stored name that is not a plain name; a
  // file that cannot be opened throws FileError.
  std::vector<ResolvedFile> resolveFiles(const Uuid& id, const Uuid& room, const std::string& project,
                                         const std::optional<std::string>& thread) const;

  // ChatAttachmentKind::of.
  static std::string kindOf(const std::vector<std::filesystem::path>& files) {
    return ChatAttachmentKind::of(files);
  }
};

}  // namespace hx
