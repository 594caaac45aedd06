#include "core/media/desktop_media_watchdog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace hx {
namespace {

constexpr double kNever = -std::numeric_limits<double>::infinity();

// Seconds since a reading; a reading that never happened is infinitely old.
double age(std::optional<double> reading, double now) { return now - reading.value_or(kNever); }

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

DesktopMediaWatchdog::DesktopMediaWatchdog(double now) : started(now) {}

void DesktopMediaWatchdog::observe(std::int64_t frames, double now) {
  // A lower count is progress too: the decoder was replaced and counts anew.
  if (frames <= 0 || frames == frameCount) return;
  frameCount = frames;
  progressed = now;
  repairStarted.reset();
  rebuildRequested = false;
}

void DesktopMediaWatchdog::observeHeartbeat(double now) { heartbeat = now; }

void DesktopMediaWatchdog::observeHost(const DesktopHealthSnapshot& health, double now) {
  if (hostHealth_ && hostHealth_->sentFrames < health.sentFrames) hostProgress = now;
  hostHealth_ = health;
  hostObserved = now;
}

bool DesktopMediaWatchdog::hostIsIdle(double now) const {
  return hostHealth_ && hostHealth_->captureIdle && !hostHealth_->failure &&
         age(heartbeat, now) < kHostFreshness && age(hostObserved, now) < kHostFreshness &&
         age(hostProgress, now) >= kHostSendingPause;
}

DesktopMediaWatchdog::Action DesktopMediaWatchdog::poll(double now, bool signalingReady) {
  if (!signalingReady || rebuildRequested) return Action::none;
  if (!progressed) {
    if (now - started < kFirstFrameWait) return Action::none;
    return stalled(now);
  }
  if (hostIsIdle(now)) {
    repairStarted.reset();
    return Action::none;
  }
  if (now - *progressed < kStallTime) return Action::none;
  return stalled(now);
}

DesktopMediaWatchdog::Action DesktopMediaWatchdog::stalled(double now) {
  if (!repairStarted) {
    repairStarted = now;
    lastAction = "restartICE";
    lastActionTime = now;
    return Action::restartICE;
  }
  if (now - *repairStarted < kRestartGrace) return Action::none;
  rebuildRequested = true;
  lastAction = "rebuildSession";
  lastActionTime = now;
  return Action::rebuildSession;
}

std::string_view DesktopMediaWatchdog::repairStatus() const {
  return progressed ? "Recovering…" : "Connecting…";
}

std::map<std::string, std::string> DesktopMediaWatchdog::diagnostics(double now) const {
  std::map<std::string, std::string> out;
  out["watchdogFrames"] = std::to_string(frameCount);
  const std::pair<const char*, std::optional<double>> ages[] = {
      {"watchdogFrameAgeMS", progressed},        {"watchdogHeartbeatAgeMS", heartbeat},
      {"watchdogHostHealthAgeMS", hostObserved}, {"watchdogHostProgressAgeMS", hostProgress},
      {"watchdogActionAgeMS", lastActionTime},
  };
  for (const auto& [key, reading] : ages) {
    if (reading && std::isfinite(*reading) && std::isfinite(now)) {
      out[key] = decimalText(std::max(0.0, now - *reading) * 1000);
    }
  }
  if (lastAction) out["watchdogLastAction"] = *lastAction;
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
