#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_line.h"
#include "core/codec/uuid.h"

namespace hx {

struct Folders;

// A failure of the chat history store itself (file-system and JSON errors pass
// through as they are). what() is the user-facing text; detail() says what
// failed and where, for the log.
class ChatHistoryStoreError : public Error {
 public:
  enum class Kind {
    fileReadUnknown,        // a database cannot be opened or read
    fileWriteUnknown,       // a write or transaction failed
    fileReadCorruptFile,    // a stored row is damaged
    invalidAttachmentName,  // a name that is no attachment this store made
  };

  ChatHistoryStoreError(Kind kind, std::string detail);

  Kind kind() const { return kind_; }
  // The platform file-error code of the kind (256, 512, 259); 4 for a refused
  // attachment name.
  int code() const;
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

// The chat client's on-disk cache of project chat. Per host (named by a host
// key) it keeps the host index "index.json", one SQLite database per room with
// the room's metadata and every line, and a folder of attachment files. Rooms
// load with their newest page of lines; older pages come on demand; a save
// writes only what changed against the baseline the caller last saved.
//
// Every write opens what it needs and closes it again; a read keeps its
// connection for the next read of the same database (a few rooms at most, shared
// by copies of the store), reused only while the file is the one it opened and
// no journal lies beside it. Operations raise their errors and may run on any
// thread; SQLite's file locks serialise writers of one room.
class ChatHistoryStore {
 public:
  static constexpr std::size_t pageSize = 20;

  struct LinePage {
    // Oldest first.
    std::vector<ChatLine> lines;
    // Older lines remain before the first one.
    bool hasMore = false;
  };

  // Nothing is created on disk until something is saved.
  ChatHistoryStore(std::filesystem::path directory, std::filesystem::path attachmentsRoot);

  // <data>/ClientChats and <data>/ClientAttachments.
  static std::filesystem::path defaultChatsDirectory(const Folders& folders);
  static std::filesystem::path defaultAttachmentsRoot(const Folders& folders);

  // A host's folder name under both roots: the lower-case hexadecimal SHA-256
  // of the host key.
  static std::string hostFolderName(std::string_view hostID);

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& attachmentsRoot() const { return attachmentsRoot_; }

  // Nothing when the host has no index yet.
  std::optional<CachedChatHost> loadHost(std::string_view hostID) const;
  // Replaces the index atomically (0600, in a 0700 folder).
  void saveHost(const CachedChatHost& host, std::string_view hostID) const;

  // The room with its newest page of lines (hasOlderLocalLines set when older
  // ones remain); a room file of the earlier JSON format is migrated first.
  // Nothing when the room is not stored.
  std::optional<CachedChatRoom> loadRoom(const Uuid& id, std::string_view hostID) const;
  // Writes the room's metadata and, in the same transaction, the lines that
  // differ from `baseline` (the room as last saved; all lines without one).
  // Lines of the baseline that the room no longer has are deleted; stored
  // lines in neither list stay. With `prependingOlder` new lines sort before
  // every stored line.
  void saveRoom(const CachedChatRoom& room, std::string_view hostID,
                const std::optional<CachedChatRoom>& baseline, bool prependingOlder) const;

  // The page of lines stored before `before`; empty when that line is not
  // stored.
  LinePage loadLines(const Uuid& roomID, std::string_view hostID, const Uuid& before) const;
  bool containsLine(const Uuid& lineID, const Uuid& roomID, std::string_view hostID) const;

  // Removes the room's files (its database with any journal beside it, and a
  // legacy room file). Nothing to remove is no error.
  void deleteRooms(const Uuid& roomID, std::string_view hostID) const;
  // Removes all of a host's chats, then its attachments.
  void clearHost(std::string_view hostID) const;

  // Copies `source` into the host's attachments under a new name (a UUID, and
  // the source's extension when it is a short plain one); returns the name.
  std::string storeAttachment(const std::filesystem::path& source, std::string_view hostID) const;
  // Where a stored attachment lives. Names arrive from peers, so only a name
  // this store could have made is accepted: anything else throws
  // ChatHistoryStoreError (invalidAttachmentName) before a path is formed.
  std::filesystem::path attachmentPath(std::string_view name, std::string_view hostID) const;
  static bool isValidAttachmentName(std::string_view name);

 private:
  std::filesystem::path hostDirectory(std::string_view hostID,
                                      const std::filesystem::path& root) const;

  struct ReadConnections;

  std::filesystem::path directory_;
  std::filesystem::path attachmentsRoot_;
  std::shared_ptr<ReadConnections> readers_;
};

}  // namespace hx
