#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base/time.h"
#include "core/codec/json_fwd.h"
#include "core/codec/raw_values.h"
#include "core/codec/uuid.h"
#include "core/protocol/desktop_failure_reason.h"

namespace hx {

// The viewer's account of one desktop connection. Each media pipeline gets a
// fresh `generation`; events tagged with an older one are refused by
// accepts(), so a late callback of a torn-down pipeline cannot move the state.
// Every `now` is on the caller's one monotonic clock.
class DesktopConnectionState {
 public:
  enum class Phase { idle, connecting, ready, paused, recovering, needsAttention };

  // Starts a connection attempt; returns the new generation.
  Uuid begin(MonotonicTime now);
  // A new media pipeline replaces the old one; returns its generation.
  Uuid replaceMedia();
  // Whether an event tagged with `g` belongs to the live pipeline.
  bool accepts(const Uuid& g) const;
  // A frame of the current pipeline was shown.
  void receivedFrame(MonotonicTime now);
  // The signalling path was lost (false) or came back (true).
  void signaling(bool available);
  // Media stalled; wait for it on the same pipeline.
  void waitForMedia(DesktopFailureReason r, MonotonicTime now);
  // Starts a recovery with a new pipeline.
  void recover(DesktopFailureReason r, MonotonicTime now);
  void pause();
  void stop();
  void fail(DesktopFailureReason r);

  bool acceptsInput() const { return phase_ == Phase::ready; }

  Phase phase() const { return phase_; }
  // The current cause of trouble.
  const std::optional<DesktopFailureReason>& reason() const { return reason_; }
  const Uuid& generation() const { return generation_; }
  // Recoveries begun since the last begin().
  std::int64_t recoveryCount() const { return recoveryCount_; }
  // From begin() to the first frame.
  const std::optional<double>& firstFrameMS() const { return firstFrameMS_; }
  // From the start of the latest recovery to the frame that ended it.
  const std::optional<double>& latestRecoveryMS() const { return latestRecoveryMS_; }
  const std::optional<MonotonicTime>& began() const { return began_; }
  // Start of the recovery under way; absent when none is.
  const std::optional<MonotonicTime>& recoveringSince() const { return recoveringSince_; }

  friend bool operator==(const DesktopConnectionState&, const DesktopConnectionState&) = default;

 private:
  Uuid renew();

  Phase phase_ = Phase::idle;
  std::optional<DesktopFailureReason> reason_;
  Uuid generation_ = Uuid::random();
  std::int64_t recoveryCount_ = 0;
  std::optional<double> firstFrameMS_;
  std::optional<double> latestRecoveryMS_;
  std::optional<MonotonicTime> began_;
  std::optional<MonotonicTime> recoveringSince_;
};

template <>
struct RawValues<DesktopConnectionState::Phase> {
  using Phase = DesktopConnectionState::Phase;
  static constexpr std::array table{
      std::pair{Phase::idle, std::string_view("idle")},
      std::pair{Phase::connecting, std::string_view("connecting")},
      std::pair{Phase::ready, std::string_view("ready")},
      std::pair{Phase::paused, std::string_view("paused")},
      std::pair{Phase::recovering, std::string_view("recovering")},
      std::pair{Phase::needsAttention, std::string_view("needsAttention")},
  };
};

}  // namespace hx
