#pragma once

// What the Tailscale guide shows for a status: "On" or "Off" with its
// symbol, the address and interface rows that exist, and the three setup
// steps. Free of any toolkit.

#include <string>
#include <vector>

#include "core/media/tailscale_status.h"
#include "host/app/tailscale_status_row_model.h"

namespace hx {

struct TailscaleGuideModel {
  struct Field {
    std::string label;  // "IPv4", "IPv6" or "Interface"
    std::string value;
    friend bool operator==(const Field&, const Field&) = default;
  };
  struct Step {
    std::string number;
    std::string title;
    std::string detail;
    friend bool operator==(const Step&, const Step&) = default;
  };

  // The guide's size in points.
  static constexpr int width = 480;
  static constexpr int height = 470;

  std::string stateText;  // "On" or "Off"
  std::string stateSymbol;
  TailscaleColor stateColor = TailscaleColor::secondary;
  std::vector<Field> fields;

  static TailscaleGuideModel of(const TailscaleStatus& status);
  static const std::vector<Step>& steps();
  friend bool operator==(const TailscaleGuideModel&, const TailscaleGuideModel&) = default;
};

}  // namespace hx
