#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/media/desktop_rtc_statistic.h"
#include "core/protocol/session_statistics.h"

namespace hx {

// Turns the WebRTC library's statistics reports into the session's
// statistics. It remembers the previous sample of every video stream so that
// cumulative counters become rates and per-frame or per-packet averages; one
// reader serves one session in one direction, one report at a time.
//
// The snapshot's encoder, frame-delivery and capture-queue values, and the
// health and display size of the statistics, are left for the session to fill
// from its own meters.
class DesktopStatisticsReader {
 public:
  DesktopStatisticsReader() = default;

  // `sending` is true on the end that sends the video; `time` is a reading of
  // the one monotonic clock the caller always uses. Never fails:
  // missing, malformed or absurd members leave values absent, and every
  // number in the result is finite.
  SessionStatistics read(const std::vector<DesktopRTCStatistic>& report, bool sending,
                         MonotonicTime time);

  // "Tailscale", "Local network" or "Peer to peer" for a pair of candidates
  // that is not relayed.
  static std::string_view classifyDirectRoute(std::optional<std::string_view> localType,
                                              std::optional<std::string_view> remoteType,
                                              std::optional<std::string_view> localAddress,
                                              std::optional<std::string_view> remoteAddress);

 private:
  // Cumulative jitter-buffer delay (s) and frames emitted at a stream's last sample.
  struct JitterBufferSample {
    double seconds = 0;
    double emitted = 0;
  };
  // The caller's clock and the stream's byte and frame counters at its last sample.
  struct CounterSample {
    MonotonicTime time;
    double bytes = 0;
    double frames = 0;
  };
  // Cumulative codec time (s), frames, packet send delay (s) and packets sent.
  struct DurationSample {
    double codec = 0;
    double frames = 0;
    double delay = 0;
    double packets = 0;
  };

  // All keyed by the id of a video stream's statistic.
  std::map<std::string, JitterBufferSample, std::less<>> jitterBuffers_;
  std::map<std::string, CounterSample, std::less<>> previous_;
  std::map<std::string, DurationSample, std::less<>> durations_;
};

}  // namespace hx
