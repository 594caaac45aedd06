#pragma once

// Receipts of messages handed to a Codex desktop thread's own queue: a
// device may send the same message again (after a lost reply or a
// reconnection), and a message with a receipt is not handed over twice.
// Also the threads with a delivery under way, so two deliveries to one
// thread never overlap.
//
// The receipts file is a JSON array of upper-case UUID strings, oldest
// first, at most the newest 2048; a missing file holds none. A file that
// cannot be read or decoded makes every file operation fail and is left as
// it is, so it keeps failing until it is repaired or removed.
//
// Any thread may call; each operation holds the store's lock for its whole
// length, file work included.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/codec/uuid.h"

namespace hx {

struct Folders;

class StudioDesktopReceipts {
 public:
  static constexpr std::size_t kLimit = 2048;

  // <data>/"Halvix"/"desktop-chat-receipts.json".
  static std::filesystem::path defaultFile(const Folders& folders);

  explicit StudioDesktopReceipts(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // Claims `thread` for a delivery; false while another one is under way.
  bool beginDelivering(const std::string& thread);
  void endDelivering(const std::string& thread);

  // Whether the file holds a receipt of `message`.
  bool contains(const Uuid& message);
  // Adds the receipt (creating the folder when needed); false, writing
  // nothing, when it is there already.
  bool record(const Uuid& message);
  // Rewrites the file without the receipt, even when it was not there (a
  // missing file becomes an empty array); the folder must exist.
  void remove(const Uuid& message);

  // File operations throw FileError when the file cannot be read or written
  // and PlatformFileError fileReadCorruptFile when it is not an array of
  // UUID strings; both name the file.

 private:
  std::vector<Uuid> readLocked() const;
  void writeLocked(const std::vector<Uuid>& receipts) const;

  const std::filesystem::path file_;
  std::mutex lock_;
  std::set<std::string> delivering_;
};

}  // namespace hx
