#include "core/media/desktop_encoder_meter.h"

#include <algorithm>
#include <cmath>

#include "core/media/nearest_rank.h"

namespace hx {
namespace {

// Sorts the samples in place; they are discarded after the snapshot anyway.
template <class T>
std::optional<double> percentile(std::vector<T>& samples, double p) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  return static_cast<double>(samples[nearestRankIndex(p, samples.size())]);
}

template <class T>
std::optional<T> largest(const std::vector<T>& samples) {
  if (samples.empty()) return std::nullopt;
  return *std::max_element(samples.begin(), samples.end());
}

}  // namespace

void DesktopEncoderMeter::reset() {
  const std::int64_t next = generation_ + 1;
  *this = DesktopEncoderMeter();
  generation_ = next;
}

void DesktopEncoderMeter::property(const std::string& name, std::int64_t status) {
  statuses_.insert_or_assign(name, status);
}

void DesktopEncoderMeter::encoded(std::int64_t bytes, double milliseconds, bool key,
                                  bool refinement, std::optional<std::uint64_t> contentGeneration) {
  if (contentGeneration && contentGeneration != lastContent_) {
    distinctContent_ = distinctContent_.value_or(0) + 1;
    lastContent_ = contentGeneration;
  }
  ++encoded_;
  if (refinement) ++refined_;
  if (key) ++keys_;
  if (sizes_.size() >= sampleCap) return;

  sizes_.push_back(bytes);
  // A time that is not a number cannot be ranked (nor sent as JSON).
  if (std::isfinite(milliseconds)) times_.push_back(milliseconds);
  if (key) keySizes_.push_back(bytes);
}

DesktopEncoderSnapshot DesktopEncoderMeter::snapshot(MonotonicTime now) {
  if (cached_ && now - lastSnapshot_ < snapshotInterval) return *cached_;

  DesktopEncoderSnapshot s{
      .generation = generation_,
      .frameBytesMax = largest(sizes_),
      .keyframeBytesMax = largest(keySizes_),
      .keyframeCount = keys_,
      .encodedFrames = encoded_,
      .distinctContentEncodedFrames = distinctContent_,
      .skippedBeforeEncode = skipped_,
      .replacedBeforeEncode = replaced_,
      .refinementSubmissions = refinements_,
      .refinementEncodedFrames = refined_,
      .propertyStatus = statuses_,
  };
  s.frameBytesP50 = percentile(sizes_, 0.5);
  s.frameBytesP95 = percentile(sizes_, 0.95);
  s.encodeMSP95 = percentile(times_, 0.95);
  s.encodeMSP99 = percentile(times_, 0.99);

  sizes_.clear();
  times_.clear();
  keySizes_.clear();
  cached_ = s;
  lastSnapshot_ = now;
  return s;
}

}  // namespace hx
