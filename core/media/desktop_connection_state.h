#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec/json_codec.h"
#include "core/codec/uuid.h"
#include "core/media/desktop_failure_reason.h"

namespace hx {

// The viewer's account of one desktop connection. Each media pipeline gets a
// fresh `generation`; events tagged with an older one are refused by
// accepts(), so a late callback of a torn-down pipeline cannot move the state.
// Every reading (`now`, `began`, `recoveringSince`) is seconds on one
// monotonic clock chosen by the caller.
struct DesktopConnectionState {
  enum class Phase { idle, connecting, ready, paused, recovering, needsAttention };

  Phase phase = Phase::idle;
  // The current cause of trouble.
  std::optional<DesktopFailureReason> reason;
  Uuid generation = Uuid::random();
  // Recoveries begun since the last begin().
  std::int64_t recoveryCount = 0;
  // From begin() to the first frame.
  std::optional<double> firstFrameMS;
  // From the start of the latest recovery to the frame that ended it.
  std::optional<double> latestRecoveryMS;
  std::optional<double> began;
  // Start of the recovery under way; absent when none is.
  std::optional<double> recoveringSince;

  // Starts a connection attempt; returns the new generation.
  Uuid begin(double now);
  // A new media pipeline replaces the old one; returns its generation.
  Uuid replaceMedia();
  // Whether an event tagged with `g` belongs to the live pipeline.
  bool accepts(const Uuid& g) const;
  // A frame of the current pipeline was shown.
  void receivedFrame(double now);
  // The signalling path was lost (false) or came back (true).
  void signaling(bool available);
  // Media stalled; wait for it on the same pipeline.
  void waitForMedia(DesktopFailureReason r, double now);
  // Starts a recovery with a new pipeline.
  void recover(DesktopFailureReason r, double now);
  void pause();
  void stop();
  void fail(DesktopFailureReason r);

  bool acceptsInput() const { return phase == Phase::ready; }

  friend bool operator==(const DesktopConnectionState&, const DesktopConnectionState&) = default;

 private:
  Uuid renew();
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
