#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/posix_file.h"

namespace hx {

// The credential vault's folder, opened once per operation and reached only
// through its descriptor (see Folder), so that swapping the folder or one of
// its files for a symbolic link while an operation runs cannot redirect a read
// or a write. Every failure of the file system is thrown as FileError.
class VaultFolder {
 public:
  // Creates the folder and its missing parents with mode 0700, opens it without
  // following a link, refuses a folder owned by another user, and sets 0700.
  explicit VaultFolder(const std::filesystem::path& directory);

  // An exclusive advisory lock on `name` (created empty with 0600 when
  // missing), held until the object goes. Waits as long as another holds it.
  class Lock {
   public:
    Lock(const VaultFolder& folder, const std::string& name);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    UniqueFd fd_;
  };

  // Whether `name` exists in the folder, without following a link.
  bool contains(const std::string& name) const { return folder_.contains(name); }
  // The whole content of the regular file `name`.
  Bytes read(const std::string& name) const { return folder_.read(name); }
  // Replaces `name` as a whole with a 0600 file, so a reader sees the old
  // content or the new one.
  void replace(const std::string& name, const Bytes& content) const;
  // Removes `name`, durably; false when it did not exist.
  bool remove(const std::string& name) const;
  std::vector<std::string> names() const { return folder_.names(); }

 private:
  Folder folder_;
};

}  // namespace hx
