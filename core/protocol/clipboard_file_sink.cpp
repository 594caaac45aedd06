#include "core/protocol/clipboard_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/codec/unicode_text.h"
#include "core/codec/uuid.h"
#include "core/protocol/connection_fault.h"

namespace hx {
namespace {

// Linux's NAME_MAX; also the limit peers apply.
constexpr std::size_t maxNameBytes = 255;

constexpr mode_t folderMode = 0700;

// root/<fresh UUID>, made and opened without following a link in its place.
Folder makeStaging(const std::filesystem::path& root) {
  createFolders(root, folderMode);
  const std::string name = Uuid::random().toString();
  const Folder parent = Folder::open(root.empty() ? "." : root);
  parent.makeFolder(name, folderMode);
  try {
    return parent.openFolder(name);
  } catch (const FileError&) {
    unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
    throw;
  }
}

}  // namespace

bool ClipboardFileSink::validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= maxNameBytes &&
         name.find_first_of("/:") == std::string_view::npos && Unicode::isValidUtf8(name) &&
         !Unicode::containsControlOrFormat(name);
}

ClipboardFileSink::ClipboardFileSink(std::int64_t count, const std::filesystem::path& root,
                                     std::uint64_t byteLimit)
    : count_(count), byteLimit_(byteLimit) {
  if (count < 1 || count > maximumFileCount) throw ConnectionFault::invalidMessage();
  staging_ = makeStaging(root);
  // The umask may have taken bits away; the owner needs exactly 0700.
  fchmod(staging_->fd(), folderMode);
}

ClipboardFileSink::~ClipboardFileSink() {
  output_.reset();
  if (!published_ && staging_) {
    std::error_code ignored;
    std::filesystem::remove_all(staging_->path(), ignored);
  }
}

void ClipboardFileSink::closeOutput() {
  if (const int error = output_.close()) throw FileError("cannot close", urls_.back(), error);
}

void ClipboardFileSink::begin(std::string_view name, std::uint64_t size) {
  if (remaining_ != 0 || static_cast<std::int64_t>(urls_.size()) >= count_ || !validName(name) ||
      size > byteLimit_ - announced_) {
    throw ConnectionFault::invalidMessage();
  }
  closeOutput();

  const std::string index = std::to_string(urls_.size());
  staging_->makeFolder(index, 0777);
  const Folder folder = staging_->openFolder(index);
  // Never an existing file, and never through a link in its place.
  output_ = folder.createFile(std::string(name), 0666);
  remaining_ = size;
  written_ = 0;
  announced_ += size;
  urls_.push_back(folder.path() / std::string(name));
}

void ClipboardFileSink::append(std::span<const std::uint8_t> data) {
  if (!output_ || data.empty() || data.size() > chunkSize || data.size() > remaining_) {
    throw ConnectionFault::invalidMessage();
  }
  if (const std::error_code ec = writeAllAt(output_.get(), data, static_cast<off_t>(written_))) {
    // Take back what part of the chunk got written, so the file still holds
    // exactly the accepted chunks. Should that fail too, the owner drops the
    // stream on the error below and the file goes with it.
    [[maybe_unused]] const int truncated = ftruncate(output_.get(), static_cast<off_t>(written_));
    throw FileError("cannot write", urls_.back(), ec.value());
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
