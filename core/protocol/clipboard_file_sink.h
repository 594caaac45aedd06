#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/posix_file.h"

namespace hx {

// Writes the files of one incoming stream into a staging folder of its own,
// root/<UUID>/<index>/<name>, enforcing the announced count, each file's size
// and a total byte budget. Names come from a peer: every file is created
// relative to the staging folder's descriptor, never through a link, never
// over an existing file.
//
// Calls go: constructor, then per file one begin() and append() until its size
// is reached, then publish(). Refusals by these rules throw
// ConnectionFault::invalidMessage and change nothing; file-system failures
// throw FileError. Unless publish() kept it, the
// staging folder and everything in it goes with the sink, so a refused or
// interrupted stream leaves no partial file.
//
// One owner, one thread at a time.
class ClipboardFileSink {
 public:
  // The largest chunk append() takes; senders read files in chunks of this size.
  static constexpr std::size_t chunkSize = 24576;
  static constexpr std::int64_t maximumFileCount = 64;

  using Publisher = std::function<void(const std::vector<std::filesystem::path>&)>;

  // A single path component a peer may name a file with: not empty, not "." or
  // "..", at most 255 UTF-8 bytes, no "/" or ":", no control or format characters.
  static bool validName(std::string_view name);

  // Makes root/<fresh UUID> (mode 0700, missing parents too) for `count` files
  // (1 to 64) whose announced sizes may add up to at most `byteLimit`.
  ClipboardFileSink(std::int64_t count, const std::filesystem::path& root, std::uint64_t byteLimit);
  ClipboardFileSink(const ClipboardFileSink&) = delete;
  ClipboardFileSink& operator=(const ClipboardFileSink&) = delete;
  ~ClipboardFileSink();

  // Opens the next file, once the previous one is complete.
  void begin(std::string_view name, std::uint64_t size);
  // Writes the next chunk of the current file: 1 to chunkSize bytes, no more
  // than the file still expects.
  void append(std::span<const std::uint8_t> data);
  // Once every file is complete, hands their paths to `body`. With
  // `keepingStaging` the files outlive the sink (they are used in place);
  // without it, and when `body` throws, they go with the sink, and a later
  // publish() hands the same paths over again.
  void publish(bool keepingStaging, const Publisher& body);

  const std::filesystem::path& directory() const { return staging_->path(); }
  // The files begun so far, in order.
  const std::vector<std::filesystem::path>& urls() const { return urls_; }

 private:
  void closeOutput();

  std::optional<Folder> staging_;
  std::vector<std::filesystem::path> urls_;
  UniqueFd output_;
  std::uint64_t remaining_ = 0;
  std::uint64_t written_ = 0;  // bytes of the current file so far
  std::int64_t count_ = 0;
  std::uint64_t byteLimit_ = 0;
  std::uint64_t announced_ = 0;  // sizes of the files begun so far
  bool published_ = false;
};

}  // namespace hx
