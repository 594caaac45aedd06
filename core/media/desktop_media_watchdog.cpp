#include "core/media/desktop_media_watchdog.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace hx {
namespace {

// Whether a reading happened less than `limit` before `now`.
bool within(const std::optional<MonotonicTime>& reading, MonotonicTime now,
            std::chrono::seconds limit) {
  return reading && now - *reading < limit;
}

// The shortest text that reads back as the same double, always with a
// fraction or an exponent ("1500.0", "0.25", "1e+16").
std::string decimalText(double value) {
  char buffer[64];
  const double magnitude = std::abs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 0x1p53);
  const auto [end, ec] =
      plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (plain && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

DesktopMediaWatchdog::DesktopMediaWatchdog(MonotonicTime now) : started_(now) {}

void DesktopMediaWatchdog::observe(std::int64_t frames, MonotonicTime now) {
  // A lower count is progress too: the decoder was replaced and counts anew.
  if (frames <= 0 || frames == frameCount_) return;
  frameCount_ = frames;
  progressed_ = now;
  repairStarted_.reset();
  rebuildRequested_ = false;
}

void DesktopMediaWatchdog::observeHeartbeat(MonotonicTime now) { heartbeat_ = now; }

void DesktopMediaWatchdog::observeHost(const DesktopHealthSnapshot& health, MonotonicTime now) {
  if (hostHealth_ && hostHealth_->sentFrames < health.sentFrames) hostProgress_ = now;
  hostHealth_ = health;
  hostObserved_ = now;
}

bool DesktopMediaWatchdog::hostIsIdle(MonotonicTime now) const {
  // A reading that never happened is infinitely old.
  return hostHealth_ && hostHealth_->captureIdle && !hostHealth_->failure &&
         within(heartbeat_, now, hostFreshness) && within(hostObserved_, now, hostFreshness) &&
         !within(hostProgress_, now, hostSendingPause);
}

DesktopMediaWatchdog::Action DesktopMediaWatchdog::poll(MonotonicTime now, bool signalingReady) {
  if (!signalingReady || rebuildRequested_) return Action::none;
  if (!progressed_) {
    if (now - started_ < firstFrameWait) return Action::none;
    return stalled(now);
  }
  if (hostIsIdle(now)) {
    repairStarted_.reset();
    return Action::none;
  }
  if (now - *progressed_ < stallTime) return Action::none;
  return stalled(now);
}

DesktopMediaWatchdog::Action DesktopMediaWatchdog::stalled(MonotonicTime now) {
  if (!repairStarted_) {
    repairStarted_ = now;
    lastAction_ = "restartICE";
    lastActionTime_ = now;
    return Action::restartICE;
  }
  if (now - *repairStarted_ < restartGrace) return Action::none;
  rebuildRequested_ = true;
  lastAction_ = "rebuildSession";
  lastActionTime_ = now;
  return Action::rebuildSession;
}

std::string_view DesktopMediaWatchdog::repairStatus() const {
  return progressed_ ? "Recovering…" : "Connecting…";
}

std::map<std::string, std::string> DesktopMediaWatchdog::diagnostics(MonotonicTime now) const {
  std::map<std::string, std::string> out;
  out["watchdogFrames"] = std::to_string(frameCount_);
  const std::pair<const char*, const std::optional<MonotonicTime>&> ages[] = {
      {"watchdogFrameAgeMS", progressed_},        {"watchdogHeartbeatAgeMS", heartbeat_},
      {"watchdogHostHealthAgeMS", hostObserved_}, {"watchdogHostProgressAgeMS", hostProgress_},
      {"watchdogActionAgeMS", lastActionTime_},
  };
  for (const auto& [key, reading] : ages) {
    if (reading) out[key] = decimalText(*reading < now ? toMilliseconds(now - *reading) : 0.0);
  }
  if (lastAction_) out["watchdogLastAction"] = *lastAction_;
  if (hostHealth_) {
    out["watchdogHostIdle"] = hostHealth_->captureIdle ? "1" : "0";
    out["watchdogHostSentFrames"] = std::to_string(hostHealth_->sentFrames);
    out["watchdogHostCaptureFrames"] = std::to_string(hostHealth_->captureFrames);
    if (hostHealth_->failure) {
      out["watchdogHostFailure"] = std::string(rawValue(*hostHealth_->failure));
    }
  }
  return out;
}

}  // namespace hx
