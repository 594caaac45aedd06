#pragma once

// The one small object through which a desktop session and the codecs made
// for it talk: codec failures reach the session on its loop, the device's
// refresh request becomes a key frame at the encoder and a reset request a
// fresh start of the decoder, the encoder that owns the stream is recorded
// with whether it is ready and busy, refinement of still content is decided,
// and the encoder's statistics are kept.
//
// Every member may be called from any thread; each takes the relay's lock
// for its whole duration (reportFailure takes none). An encoder takes its
// own lock before this one, never the reverse.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/video/desktop_decoder_relay.h"
#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/media/desktop_capture_metadata.h"
#include "core/media/desktop_encoder_meter.h"
#include "core/media/desktop_hevc_budget.h"
#include "core/protocol/desktop_encoder_snapshot.h"
#include "platform/runtime/event_loop.h"

namespace hx {

class DesktopCodecFailureRelay : public DesktopDecoderRelay,
                                  public std::enable_shared_from_this<DesktopCodecFailureRelay> {
 public:
  // No refinement is granted sooner than this after the last grant, unless
  // the granted frame has been submitted meanwhile.
  static constexpr std::chrono::milliseconds refinementWait{250};

  // Failures are delivered on `loop`.
  static std::shared_ptr<DesktopCodecFailureRelay> create(EventLoop& loop, bool refinementEnabled);

  // The session's failure handler, run on the loop for each report.
  void setCallback(std::function<void()> callback);

  // --- the session ---
  void requestRefresh();
  void requestReset();
  bool refinementEnabled() const { return refinementEnabled_; }
  void noteContent(const DesktopCaptureMetadata& metadata, MonotonicTime now);
  void noteReplaced();
  std::int64_t currentEpoch() const;
  // The metadata of a refinement frame to feed now (the latest content, marked
  // as a refinement), or none.
  std::optional<DesktopCaptureMetadata> refinementDue(MonotonicTime now);
  void noteFeedback(std::optional<double> sendWaitMS, std::optional<std::int64_t> packetsLost,
                    MonotonicTime now);
  bool encoderReady() const;
  DesktopEncoderSnapshot snapshot(MonotonicTime now);

  // --- the encoder ---
  void claimOwner(const Uuid& encoder);
  void releaseOwner(const std::optional<Uuid>& encoder);
  void markReady(const std::optional<Uuid>& encoder);
  void noteSubmitted(const std::optional<DesktopCaptureMetadata>& metadata);
  void noteEncoded(const std::optional<Uuid>& owner, std::int64_t bytes, double milliseconds,
                   bool key, const std::optional<DesktopCaptureMetadata>& metadata);
  // A frame of `encoder` ended without an image.
  void noteNotDelivered(const Uuid& encoder);
  void noteSkipped();
  int qpFloor(int base, std::uint32_t bitrateKbps, bool first, bool key,
              const std::optional<DesktopCaptureMetadata>& metadata, bool keyBudget);
  void noteProperty(const std::string& name, std::int64_t status);
  bool takeRefresh();

  // --- the decoder ---
  bool takeReset() override;

  // --- any codec ---
  void reportFailure() override;

  // For tests.
  std::optional<Uuid> encoderOwner() const;
  bool encoderBusy() const;
  bool refinementSupported() const;

 private:
  DesktopCodecFailureRelay(EventLoop& loop, bool refinementEnabled);
  void resetRefinement();  // with the lock held

  EventLoop& loop_;
  const bool refinementEnabled_;
  std::function<void()> callback_;  // touched only on the loop

  mutable std::mutex lock_;
  bool refreshPending_ = false;
  bool resetPending_ = false;
  DesktopHEVCBudget budget_;
  DesktopEncoderMeter meter_;
  std::optional<DesktopCaptureMetadata> latestContent_;
  bool encoderBusy_ = false;
  bool encoderReady_ = false;
  std::optional<MonotonicTime> refinementPendingUntil_;
  bool refinementSupported_ = true;
  std::int64_t epoch_ = 0;
  std::optional<double> sendWaitMS_;
  std::optional<MonotonicTime> feedbackAt_;
  std::optional<std::int64_t> previousLoss_;
  bool noNewLoss_ = false;
  std::optional<Uuid> encoderOwner_;
};

}  // namespace hx
