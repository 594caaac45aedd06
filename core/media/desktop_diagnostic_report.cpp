#include "core/media/desktop_diagnostic_report.h"

#include <cmath>
#include <utility>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

std::optional<double> cleaned(std::optional<double> ms) {
  if (!ms || !std::isfinite(*ms) || *ms < 0) return std::nullopt;
  return ms;
}

// A whole number of milliseconds reads as one ("0", not "0.0"); every double
// up to 2^53 is exact as an integer.
Json timeJson(double ms) {
  constexpr double exactIntegers = 9007199254740992.0;
  if (std::trunc(ms) == ms && std::abs(ms) <= exactIntegers) {
    return Json(static_cast<std::int64_t>(ms));
  }
  return toJson(ms);
}

}  // namespace

DesktopDiagnosticReport::DesktopDiagnosticReport(std::string version,
                                                 const DesktopConnectionState& state,
                                                 const SessionStatistics& stats)
    : version(std::move(version)),
      phase(rawValue(state.phase())),
      reason(state.reason()),
      recoveryCount(state.recoveryCount()),
      path(stats.media && stats.media->transportMode() == DesktopTransportMode::direct ? "direct"
                                                                                       : "unknown"),
      roundTripMS(cleaned(stats.roundTripMS)),
      firstFrameMS(cleaned(state.firstFrameMS())),
      latestRecoveryMS(cleaned(state.latestRecoveryMS())) {
  if (const auto& media = stats.media) {
    encodeOrDecodeMS = cleaned(media->codecTimeMS);
    sendQueueMS = cleaned(media->sendQueueMS);
    captureToEncoderQueueMS = cleaned(media->captureToEncoderQueueMS);
    if (media->frameDelivery) {
      deliveredFrameIntervalP95MS = cleaned(media->frameDelivery->intervalP95MS);
    }
  }
}

std::string DesktopDiagnosticReport::json() const {
  // The unordered JSON type keeps its keys sorted; text that is not UTF-8
  // is written as U+FFFD, as dumpJson does.
  return nlohmann::json(toJson()).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json DesktopDiagnosticReport::toJson() const {
  JsonObjectWriter writer;
  writer.put("version", version)
      .put("phase", phase)
      .put("reason", reason)
      .put("recoveryCount", recoveryCount)
      .put("path", path);
  const std::pair<std::string_view, const std::optional<double>&> times[] = {
      {"roundTripMS", roundTripMS},
      {"encodeOrDecodeMS", encodeOrDecodeMS},
      {"sendQueueMS", sendQueueMS},
      {"firstFrameMS", firstFrameMS},
      {"latestRecoveryMS", latestRecoveryMS},
      {"captureToEncoderQueueMS", captureToEncoderQueueMS},
      {"deliveredFrameIntervalP95MS", deliveredFrameIntervalP95MS},
  };
  for (const auto& [key, ms] : times) {
    if (ms) writer.putJson(key, timeJson(*ms));
  }
  return writer.take();
}

DesktopDiagnosticReport DesktopDiagnosticReport::fromJson(const Json& json) {
  JsonObjectReader r(json, "DesktopDiagnosticReport");
  DesktopDiagnosticReport report;
  report.version = r.required<std::string>("version");
  report.phase = r.required<std::string>("phase");
  report.reason = r.optional<DesktopFailureReason>("reason");
  report.recoveryCount = r.required<std::int64_t>("recoveryCount");
  report.path = r.required<std::string>("path");
  report.roundTripMS = r.optional<double>("roundTripMS");
  report.encodeOrDecodeMS = r.optional<double>("encodeOrDecodeMS");
  report.sendQueueMS = r.optional<double>("sendQueueMS");
  report.firstFrameMS = r.optional<double>("firstFrameMS");
  report.latestRecoveryMS = r.optional<double>("latestRecoveryMS");
  report.captureToEncoderQueueMS = r.optional<double>("captureToEncoderQueueMS");
  report.deliveredFrameIntervalP95MS = r.optional<double>("deliveredFrameIntervalP95MS");
  return report;
}

}  // namespace hx
