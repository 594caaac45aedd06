#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/json_fwd.h"
#include "core/media/desktop_connection_state.h"
#include "core/protocol/desktop_failure_reason.h"
#include "core/protocol/session_statistics.h"

namespace hx {

// A flat, readable summary of one desktop connection for a support request:
// where the connection stands, how often it recovered, whether media runs on
// a direct path, and the key timings in milliseconds. Times that are unknown,
// negative or not finite are left out.
struct DesktopDiagnosticReport {
  std::string version;  // the application's
  std::string phase;    // the raw value of the connection's phase
  std::optional<DesktopFailureReason> reason;
  std::int64_t recoveryCount = 0;
  std::string path;  // "direct" or "unknown"
  std::optional<double> roundTripMS;
  std::optional<double> encodeOrDecodeMS;
  std::optional<double> sendQueueMS;
  std::optional<double> firstFrameMS;
  std::optional<double> latestRecoveryMS;
  std::optional<double> captureToEncoderQueueMS;
  std::optional<double> deliveredFrameIntervalP95MS;

  DesktopDiagnosticReport() = default;
  DesktopDiagnosticReport(std::string version, const DesktopConnectionState& state,
                          const SessionStatistics& stats);

  // Pretty-printed, keys in ascending order.
  std::string json() const;

  Json toJson() const;
  static DesktopDiagnosticReport fromJson(const Json& json);
  friend bool operator==(const DesktopDiagnosticReport&, const DesktopDiagnosticReport&) = default;
};

}  // namespace hx
