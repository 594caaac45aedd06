#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "core/base/time.h"
#include "core/media/desktop_capture_metadata.h"

namespace hx {

// Decides when the HEVC encoder may re-encode a still picture at a finer
// quantiser ("refinements", so text sharpens after a change), which minimum
// QP each frame gets, and how many bytes the data-rate window allows.
//
// A plain value without a clock: the caller passes `now` (on one monotonic
// clock) and the encoder serialises every call under its own lock.
class DesktopHEVCBudget {
 public:
  // The network as the latest statistics sample of the outbound video saw it.
  struct Path {
    std::optional<double> sendWaitMS;                              // send-queue wait
    Seconds feedbackAge{std::numeric_limits<double>::infinity()};  // age of that sample
    bool noNewLoss = false;    // lost-packet count unchanged over the last two samples
    bool encoderIdle = false;  // no frame in flight
    bool keyframePending = false;
  };

  // The frame whose minimum QP is asked for.
  struct Frame {
    int base = 0;                   // the encoder's base QP
    std::uint32_t bitrateKbps = 0;  // current target bitrate
    bool first = false;             // no keyframe encoded yet in this encoder session
    bool key = false;
    bool refinement = false;  // a refinement of the tracked generation
    bool keyBudget = false;   // keyframes are budgeted
  };

  static constexpr std::chrono::milliseconds settleTime{250};
  static constexpr std::chrono::milliseconds refinementSpacing{100};
  static constexpr double startSendWaitMS = 20.0;
  static constexpr double stopSendWaitMS = 30.0;
  static constexpr std::chrono::seconds maximumFeedbackAge{2};
  static constexpr std::chrono::seconds burstLength{1};
  static constexpr std::int64_t maximumRefinements = 10;
  static constexpr int keyframeQP = 48;
  static constexpr int refinementFloorQP = 18;

  // `reservoirSeconds` is kept only when it is exactly 0.1 or 0.2.
  DesktopHEVCBudget(bool enabled, std::optional<double> reservoirSeconds);

  // Called for every captured frame.
  void observe(const DesktopCaptureMetadata& metadata, MonotonicTime now);
  // True when one refinement is to be submitted now; the answer counts it.
  bool shouldRefine(MonotonicTime now, const Path& path);
  // Called for every refinement frame the encoder has finished.
  void completed(std::uint64_t generation);
  // The minimum QP for the frame.
  int qp(const Frame& frame) const;
  // Byte size of the data-rate window at this bitrate; absent without a window.
  std::optional<double> reservoirBytes(std::uint32_t bitrateKbps) const;

  bool enabled() const { return enabled_; }
  std::optional<double> reservoirSeconds() const { return reservoirSeconds_; }
  std::optional<std::uint64_t> generation() const { return generation_; }
  std::int64_t completedRefinements() const { return completedRefinements_; }
  std::int64_t attempts() const { return attempts_; }
  bool exhausted() const { return exhausted_; }

 private:
  bool enabled_;
  std::optional<double> reservoirSeconds_;
  std::optional<std::uint64_t> generation_;
  std::int64_t completedRefinements_ = 0;
  MonotonicTime changedAt_;
  std::optional<MonotonicTime> startedAt_;
  std::optional<MonotonicTime> lastSubmit_;
  std::int64_t attempts_ = 0;
  bool exhausted_ = false;
  bool known_ = false;
};

}  // namespace hx
