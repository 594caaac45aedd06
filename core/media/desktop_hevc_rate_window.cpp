#include "core/media/desktop_hevc_rate_window.h"

namespace hx {

DesktopHEVCRateWindow::DesktopHEVCRateWindow(std::optional<double> seconds)
    : budget_(false, seconds) {}

std::map<std::string, std::int64_t> DesktopHEVCRateWindow::update(std::uint32_t bitrateKbps,
                                                                  const Apply& apply) {
  const std::optional<double> bytes = budget_.reservoirBytes(bitrateKbps);
  if (disabled_ || !bytes) return {};

  const std::int64_t status = apply({*bytes, *budget_.reservoirSeconds()});
  if (status == 0) return {{"reservoir", 0}};

  disabled_ = true;
  const std::int64_t reset = apply({});
  requiresRebuild_ = reset != 0;
  return {{"reservoir", status}, {"reservoirReset", reset}};
}

void DesktopHEVCRateWindow::rebuiltWithoutLimit() {
  disabled_ = true;
  requiresRebuild_ = false;
}

}  // namespace hx
