#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/base/time.h"
#include "core/codec/uuid.h"

namespace hx {

// One transfer's progress and outcome as it is shown to the person. Every
// report is a new value with the same id and the time it was made.
struct FileTransferRecord {
  enum class Direction { upload, download };

  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Transferring {
    friend bool operator==(const Transferring&, const Transferring&) = default;
  };
  // Done: the files sent (upload) or installed (download).
  struct Completed {
    std::vector<std::filesystem::path> files;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  // Ended without success, with the reason the person reads.
  struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Phase = std::variant<Connecting, Transferring, Completed, Failed>;

  Uuid id;
  Direction direction = Direction::upload;
  std::vector<std::string> names;
  std::int64_t bytes = 0;
  std::int64_t total = 0;
  Phase phase = Connecting{};
  // Only when completed: the paths the receiving side reported (upload) or
  // the installed files' paths (download).
  std::vector<std::string> remoteSavedPaths;
  WallTime updatedAt;

  bool isActive() const;
  // From 0 to 1; without a known total, 0 while connecting and 1 afterwards.
  double fraction() const;

  friend bool operator==(const FileTransferRecord&, const FileTransferRecord&) = default;
};

std::string_view rawValue(FileTransferRecord::Direction direction);

}  // namespace hx
