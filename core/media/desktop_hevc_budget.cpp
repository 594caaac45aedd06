#include "core/media/desktop_hevc_budget.h"

#include <algorithm>
#include <cmath>

namespace hx {
namespace {

// Bitrates below this are treated as this in the keyframe and window formulas.
constexpr std::uint32_t floorKbps = 100;
// At or above this bitrate the base QP is capped; below the other it is raised.
constexpr std::uint32_t highBitrateKbps = 6000;
constexpr std::uint32_t lowBitrateKbps = 2500;
constexpr int highBitrateQPCap = 22;
constexpr int lowBitrateQPFloor = 34;

}  // namespace

DesktopHEVCBudget::DesktopHEVCBudget(bool enabled, std::optional<double> reservoirSeconds)
    : enabled_(enabled) {
  if (reservoirSeconds == 0.1 || reservoirSeconds == 0.2) reservoirSeconds_ = reservoirSeconds;
}

void DesktopHEVCBudget::observe(const DesktopCaptureMetadata& metadata, MonotonicTime now) {
  const auto& fraction = metadata.changedFraction;
  const bool newContent = !generation_ || metadata.generation != *generation_ ||
                          (fraction && *fraction > 0) || (fraction && !known_);
  if (newContent) {
    generation_ = metadata.generation;
    changedAt_ = now;
    startedAt_.reset();
    attempts_ = 0;
    completedRefinements_ = 0;
    exhausted_ = false;
    lastSubmit_.reset();
  }
  known_ = fraction.has_value();
  // A frame of unknown change may hide motion: stop refining this content.
  if (!fraction) exhausted_ = true;
}

bool DesktopHEVCBudget::shouldRefine(MonotonicTime now, const Path& path) {
  if (!enabled_ || !known_ || !generation_ || exhausted_) return false;

  const bool clear = path.sendWaitMS && std::isfinite(*path.sendWaitMS) && *path.sendWaitMS >= 0 &&
                     path.feedbackAge >= Seconds(0) && path.feedbackAge <= maximumFeedbackAge &&
                     path.noNewLoss && !path.keyframePending;
  if (!clear) {
    if (startedAt_) exhausted_ = true;
    return false;
  }
  const double sendWait = *path.sendWaitMS;
  if (sendWait >= stopSendWaitMS) {
    exhausted_ = true;
    return false;
  }
  if (!path.encoderIdle || now - changedAt_ < settleTime ||
      (lastSubmit_ && now - *lastSubmit_ < refinementSpacing)) {
    return false;
  }
  if (!startedAt_) {
    if (!(sendWait < startSendWaitMS)) return false;
    startedAt_ = now;
  } else if (now - *startedAt_ >= burstLength || attempts_ >= maximumRefinements) {
    exhausted_ = true;
    return false;
  }
  ++attempts_;
  lastSubmit_ = now;
  return true;
}

void DesktopHEVCBudget::completed(std::uint64_t generation) {
  if (generation_ == generation) ++completedRefinements_;
}

int DesktopHEVCBudget::qp(const Frame& frame) const {
  int q = frame.base;
  if (frame.bitrateKbps >= highBitrateKbps) {
    q = std::min(frame.base, highBitrateQPCap);
  } else if (frame.bitrateKbps < lowBitrateKbps) {
    q = std::max(frame.base, lowBitrateQPFloor);
  }

  if (frame.key && frame.keyBudget) {
    if (frame.first) return keyframeQP;
    // 40 at 5 Mbit/s, 10 finer for every doubling of the bitrate.
    const double kbps = std::max(frame.bitrateKbps, floorKbps);
    const auto k = std::lround(40.0 - 10.0 * std::log2(kbps / 5000.0));
    if (k >= keyframeQP) return std::max(frame.base, keyframeQP);
    return std::max(static_cast<int>(k), frame.base);
  }

  if (frame.refinement && enabled_) {
    // Two steps finer for every two finished refinements, down to the floor.
    const std::int64_t finished = completedRefinements_ - completedRefinements_ % 2;
    const std::int64_t lowered = q - finished;
    if (lowered >= refinementFloorQP) return static_cast<int>(std::min<std::int64_t>(q, lowered));
    return std::min(q, refinementFloorQP);
  }
  return q;
}

std::optional<double> DesktopHEVCBudget::reservoirBytes(std::uint32_t bitrateKbps) const {
  if (!reservoirSeconds_) return std::nullopt;
  // kbit/s x 1000 / 8 = bytes per second.
  return std::max(bitrateKbps, floorKbps) * 125.0 * *reservoirSeconds_;
}

}  // namespace hx
