#include "core/media/desktop_recovery_plan.h"

#include <algorithm>
#include <limits>

namespace hx {
namespace {

// Past this many failures the delay no longer grows.
constexpr std::int64_t countedFailures = 6;

}  // namespace

void DesktopRecoveryPlan::healthy(MonotonicTime now, std::optional<DesktopTransportMode> path) {
  if (!healthySince_) healthySince_ = now;
  if (now - *healthySince_ >= healthySpell) {
    failures_ = 0;
    if (path) lastSuccessfulPath_ = path;
  }
}

DesktopRecoveryPlan::Retry DesktopRecoveryPlan::failed(
    DesktopTransportMode /*requested*/, const std::vector<RelayICE>& /*available*/,
    std::optional<DesktopTransportMode> /*current*/) {
  healthySince_.reset();
  if (failures_ < std::numeric_limits<std::int64_t>::max()) ++failures_;
  const std::int64_t n = std::min(failures_, countedFailures);
  const Seconds delay = std::min<Seconds>(firstDelay * (std::int64_t{1} << (n - 1)), longestDelay);
  return Retry{DesktopTransportMode::direct, delay};
}

}  // namespace hx
