#include "core/protocol/clipboard_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/codec/unicode_text.h"
#include "core/codec/uuid.h"
#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

// Linux's NAME_MAX; also the limit peers apply.
constexpr std::size_t kMaxNameBytes = 255;

[[noreturn]] void throwFileError(std::string_view what, const std::filesystem::path& path,
                                 int error = errno) {
  throw std::filesystem::filesystem_error(std::string(what), path,
                                          std::error_code(error, std::generic_category()));
}

// mkdir of one folder and of any missing parent, each with mode 0700.
void makeFolders(const std::filesystem::path& path) {
  if (path.has_parent_path() && path.parent_path() != path &&
      !std::filesystem::is_directory(path.parent_path())) {
    makeFolders(path.parent_path());
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throwFileError("cannot create the staging folder", path);
  }
}

}  // namespace

bool ClipboardFileSink::validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
         name.find_first_of("/:") == std::string_view::npos && unicode::isValidUtf8(name) &&
         !unicode::containsControlOrFormat(name);
}

ClipboardFileSink::ClipboardFileSink(std::int64_t count, const std::filesystem::path& root,
                                     std::uint64_t byteLimit)
    : count_(count), byteLimit_(byteLimit) {
  if (count < 1 || count > maximumFileCount) throw ConnectionFault::invalidMessage();
  if (root.has_relative_path()) makeFolders(root);
  directory_ = root / Uuid::random().toString();
  if (mkdir(directory_.c_str(), 0700) != 0) {
    throwFileError("cannot create the staging folder", directory_);
  }
  directoryFd_ = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directoryFd_ < 0) {
    const int error = errno;
    rmdir(directory_.c_str());
    throwFileError("cannot open the staging folder", directory_, error);
  }
  // The umask may have taken bits away; the owner needs exactly 0700.
  fchmod(directoryFd_, 0700);
}

ClipboardFileSink::~ClipboardFileSink() {
  if (output_ >= 0) close(output_);
  if (directoryFd_ >= 0) close(directoryFd_);
  if (!published_) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

void ClipboardFileSink::closeOutput() {
  if (output_ < 0) return;
  const int fd = output_;
  output_ = -1;
  if (close(fd) != 0) throwFileError("cannot close", urls_.back());
}

void ClipboardFileSink::begin(std::string_view name, std::uint64_t size) {
  if (remaining_ != 0 || static_cast<std::int64_t>(urls_.size()) >= count_ || !validName(name) ||
      size > byteLimit_ - announced_) {
    throw ConnectionFault::invalidMessage();
  }
  closeOutput();

  const std::string index = std::to_string(urls_.size());
  const std::filesystem::path folder = directory_ / index;
  if (mkdirat(directoryFd_, index.c_str(), 0777) != 0) throwFileError("cannot create", folder);
  const int folderFd =
      openat(directoryFd_, index.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) throwFileError("cannot open", folder);
  const std::string fileName(name);
  const std::filesystem::path path = folder / fileName;
  // O_EXCL: never an existing file, and never through a link in its place.
  const int fd = openat(folderFd, fileName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int error = errno;
  close(folderFd);
  if (fd < 0) throwFileError("cannot create", path, error);

  output_ = fd;
  remaining_ = size;
  written_ = 0;
  announced_ += size;
  urls_.push_back(path);
}

void ClipboardFileSink::append(std::span<const std::uint8_t> data) {
  if (output_ < 0 || data.empty() || data.size() > chunkSize || data.size() > remaining_) {
    throw ConnectionFault::invalidMessage();
  }
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = pwrite(output_, data.data() + done, data.size() - done,
                             static_cast<off_t>(written_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      // Take back what part of the chunk got written, so the file still holds
      // exactly the accepted chunks. Should that fail too, the owner drops the
      // stream on the error below and the file goes with it.
      [[maybe_unused]] const int truncated = ftruncate(output_, static_cast<off_t>(written_));
      throwFileError("cannot write", urls_.back(), error);
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += data.size();
  remaining_ -= data.size();
}

void ClipboardFileSink::publish(bool keepingStaging, const Publisher& body) {
  if (static_cast<std::int64_t>(urls_.size()) < count_ || remaining_ != 0 || published_) {
    throw ConnectionFault::invalidMessage();
  }
  closeOutput();
  body(urls_);
  published_ = keepingStaging;
}

}  // namespace hx
