#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "core/protocol/desktop_encoder_snapshot.h"

namespace hx {

// Counts what the HEVC encoder does with the frames it is offered and samples
// the sizes and encode times of what it produces. Counters run from the last
// reset(); samples cover the frames since the previous fresh snapshot, so the
// percentiles describe one statistics interval.
//
// A plain value: the encoder calls it under its own lock, once per frame on
// its hot path, so recording a frame never allocates once the sample lists
// have grown to their working size.
class DesktopEncoderMeter {
 public:
  // Samples kept per interval; later frames are still counted.
  static constexpr std::size_t sampleCap = 1024;
  // A snapshot is computed at most this often; callers asking sooner get the last one.
  static constexpr std::chrono::seconds snapshotInterval{1};

  // The compression session was rebuilt: start over under the next generation.
  void reset();

  void skip() { ++skipped_; }
  void replace() { ++replaced_; }
  void submitRefinement() { ++refinements_; }
  void property(const std::string& name, std::int64_t status);
  // `contentGeneration` is absent when the frame carried no capture metadata.
  void encoded(std::int64_t bytes, double milliseconds, bool key, bool refinement,
               std::optional<std::uint64_t> contentGeneration);

  DesktopEncoderSnapshot snapshot(MonotonicTime now);

 private:
  std::int64_t generation_ = 0;
  std::int64_t encoded_ = 0;
  std::int64_t skipped_ = 0;
  std::int64_t replaced_ = 0;
  std::int64_t refinements_ = 0;
  std::int64_t refined_ = 0;
  std::int64_t keys_ = 0;
  std::optional<std::uint64_t> lastContent_;
  std::optional<std::int64_t> distinctContent_;
  std::vector<std::int64_t> sizes_;
  std::vector<double> times_;
  std::vector<std::int64_t> keySizes_;
  std::map<std::string, std::int64_t> statuses_;
  MonotonicTime lastSnapshot_;  // of cached_
  std::optional<DesktopEncoderSnapshot> cached_;
};

}  // namespace hx
