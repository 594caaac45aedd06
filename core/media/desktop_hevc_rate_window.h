#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/media/desktop_hevc_budget.h"

namespace hx {

// Caps the bytes the encoder may emit in a short window (0.1 or 0.2 s). The
// window is applied each time the bitrate changes until one application
// fails; from then on it stays off for the life of this window.
class DesktopHEVCRateWindow {
 public:
  // Sets the compression session's data-rate limit to [bytes, seconds], or
  // lifts it for an empty list; returns the platform status, 0 for success.
  using Apply = std::function<std::int64_t(const std::vector<double>&)>;

  explicit DesktopHEVCRateWindow(std::optional<double> seconds);

  // Applies the window for this bitrate. Returns the status of each property
  // it touched ("reservoir", and "reservoirReset" when it had to lift the
  // limit again), for the encoder meter; empty when nothing was applied.
  std::map<std::string, std::int64_t> update(std::uint32_t bitrateKbps, const Apply& apply);
  // The compression session was rebuilt without the window.
  void rebuiltWithoutLimit();

  const DesktopHEVCBudget& budget() const { return budget_; }
  bool disabled() const { return disabled_; }
  // The limit could neither be applied nor lifted: the session must be rebuilt.
  bool requiresRebuild() const { return requiresRebuild_; }

 private:
  DesktopHEVCBudget budget_;
  bool disabled_ = false;
  bool requiresRebuild_ = false;
};

}  // namespace hx
