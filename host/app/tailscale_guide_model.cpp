#include "host/app/tailscale_guide_model.h"

namespace hx {

TailscaleGuideModel TailscaleGuideModel::of(const TailscaleStatus& status) {
  TailscaleGuideModel guide;
  guide.stateText = status.isActive ? "On" : "Off";
  guide.stateSymbol = status.isActive ? "checkmark.circle.fill" : "circle.dashed";
  guide.stateColor = status.isActive ? TailscaleColor::green : TailscaleColor::secondary;
  if (status.ipv4) guide.fields.push_back({"IPv4", *status.ipv4});
  if (status.ipv6) guide.fields.push_back({"IPv6", *status.ipv6});
  if (status.interfaceName) guide.fields.push_back({"Interface", *status.interfaceName});
  return guide;
}

const std::vector<TailscaleGuideModel::Step>& TailscaleGuideModel::steps() {
  static const std::vector<Step> all{
      {"1", "Install Tailscale", "Install on both devices."},
      {"2", "Sign in", "Use the same account."},
      {"3", "Open Halvix Remote", "You are ready to connect."},
  };
  return all;
}

}  // namespace hx
