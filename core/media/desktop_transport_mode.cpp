#include "core/media/desktop_transport_mode.h"

#include "core/media/desktop_udp_policy.h"

namespace hx {

std::vector<RelayICE> iceServers(DesktopTransportMode, std::span<const RelayICE> from) {
  std::vector<RelayICE> servers;
  for (const RelayICE& entry : from) {
    RelayICE kept;
    for (const std::string& url : entry.urls) {
      if (DesktopUDPPolicy::allowsServerURL(url)) kept.urls.push_back(url);
    }
    if (!kept.urls.empty()) servers.push_back(std::move(kept));
  }
  return servers;
}

}  // namespace hx
