#include "core/media/desktop_recovery_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hx {
namespace {

// Past this many failures the delay no longer grows.
constexpr std::int64_t kCountedFailures = 6;

}  // namespace

void DesktopRecoveryPlan::healthy(double now, std::optional<DesktopTransportMode> path) {
  if (!healthySince) healthySince = now;
  if (now - *healthySince >= kHealthySpell) {
    failures = 0;
    if (path) lastSuccessfulPath_ = path;
  }
}

DesktopRecoveryPlan::Retry DesktopRecoveryPlan::failed(
    DesktopTransportMode /*requested*/, const std::vector<RelayICE>& /*available*/,
    std::optional<DesktopTransportMode> /*current*/) {
  healthySince.reset();
  if (failures < std::numeric_limits<std::int64_t>::max()) ++failures;
  const std::int64_t n = std::min(failures, kCountedFailures);
  const double delay =
      std::min(kFirstDelay * std::ldexp(1.0, static_cast<int>(n - 1)), kLongestDelay);
  return Retry{DesktopTransportMode::direct, delay};
}

}  // namespace hx
