#pragma once

// Halvix's one layer over POSIX files: a descriptor owner, writes that go out
// whole, and folders reached through their descriptors, where a file is
// created without following a link and replaced atomically and durably.

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace hx {

// A failure of the file system. what() names the step, the path and the
// system's reason ("cannot write /a/b: No space left on device").
class FileError : public Error {
 public:
  FileError(std::string_view step, const std::filesystem::path& path, int error);

  const std::error_code& code() const noexcept { return code_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::error_code code_;
  std::filesystem::path path_;
};

// Sole owner of a file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and gives close()'s error, which a delayed write may surface
  // only here; 0 when it closed cleanly or held nothing.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to a blocking descriptor, continuing after short
// writes and EINTR; a socket is written with MSG_NOSIGNAL. With `stop`, gives
// up with ECANCELED once *stop is set (checked before every call), so that a
// signal handler installed without SA_RESTART ends a write blocked on a
// stalled peer. An empty error_code means everything was written.
std::error_code writeAll(int fd, ByteView bytes, const volatile std::sig_atomic_t* stop = nullptr);
// The same at `offset` of a file, leaving the descriptor's offset alone.
std::error_code writeAllAt(int fd, ByteView bytes, off_t offset);

// Creates `folder` and each missing parent with `mode` (minus the umask);
// folders already there stay as they are. Throws FileError.
void createFolders(const std::filesystem::path& folder, mode_t mode);

// An open folder. Everything below goes through its descriptor, and names are
// single components inside it opened with O_NOFOLLOW, so that swapping the
// folder or one of its entries for a symbolic link while an operation runs
// cannot redirect a read or a write. Every failure throws FileError naming
// the full path.
class Folder {
 public:
  // Opens the folder at `path` without following a link in its place.
  static Folder open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The folder `name` inside this one.
  Folder openFolder(const std::string& name) const;
  // Creates the folder `name`; one already there is an error.
  void makeFolder(const std::string& name, mode_t mode) const;
  // Creates the file `name` for writing; anything already under the name,
  // a link included, is an error.
  UniqueFd createFile(const std::string& name, mode_t mode) const;
  // Whether anything is under `name` (a link counts, and is not followed).
  bool contains(const std::string& name) const;
  // The whole content of the regular file `name`. The open does not block on
  // a FIFO planted under the name; anything but a regular file fails (EINVAL).
  Bytes read(const std::string& name) const;
  // Replaces `name` as a whole with a new file of `mode` holding `contents`:
  // written beside it as "<name>.tmp-XXXXXX", flushed to the disk, renamed
  // over the old one and the rename flushed too, so a reader, or the next
  // start after a crash or power loss, sees the old file or the new one
  // whole. On failure the old file is untouched and the new one removed.
  void replace(const std::string& name, ByteView contents, mode_t mode) const;
  // Removes the files that replacements of `name` cut short by a crash left
  // behind. Only for the owner of `name`, while no replacement is under way.
  void removeStaleReplacements(const std::string& name) const;
  // The names of every entry but "." and "..".
  std::vector<std::string> names() const;

 private:
  Folder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
};

// Folder::replace for the file at `path`, in the folder that holds it.
void replaceFile(const std::filesystem::path& path, ByteView contents, mode_t mode);

// The whole content of a file, or nothing when it cannot be opened or read to
// its end. Meant for files that may vanish while read, such as a process's
// entries under /proc, where a stream would throw from deep inside a read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace hx
