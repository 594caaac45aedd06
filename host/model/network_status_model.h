#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/codec/url.h"
#include "core/codec/uuid.h"
#include "core/media/network_quality_snapshot.h"
#include "core/media/session_traffic.h"
#include "core/media/tailscale_status.h"
#include "core/protocol/session_statistics.h"
#include "core/protocol/traffic_counter.h"

namespace hx {

// The host's picture of its network, published as one value: views compare
// the snapshot they get with the one they drew.
struct NetworkStatusSnapshot {
  // Graded quality of the path to the relay service.
  NetworkQualitySnapshot quality;
  // "Ethernet", "Wi-Fi", "Cellular" or "Network".
  std::string interface = "Network";
  // Totals and rates of the current logical desktop session.
  SessionTraffic traffic;
  // The last statistics the desktop session reported.
  SessionStatistics media{.connection = "Connecting…"};
  // The path is metered or goes over a cellular modem.
  bool reducedData = false;
  // The machine runs hot.
  bool hot = false;
  TailscaleStatus tailscale;

  friend bool operator==(const NetworkStatusSnapshot&, const NetworkStatusSnapshot&) = default;
};

// What the host model drives of the network status: the relay service's
// reachability and quality, the interface in use, the session's traffic, the
// machine's heat and Tailscale. Lives on the model loop.
class NetworkStatusModel {
 public:
  virtual ~NetworkStatusModel() = default;

  // Set by the owner: Tailscale became active (it was not before).
  std::function<void()> onTailscaleBecameActive;
  // Set by the owner: `hot` or `reducedData` changed.
  std::function<void()> onEnvironmentChange;

  // The relay address, whether a desktop session runs, whether probing is
  // allowed; restarts the health probe when one of them changed.
  virtual void update(const std::optional<Url>& service, bool active, bool foreground) = 0;
  // A desktop session was accepted; the same logical session keeps counting
  // its traffic across reconnections. `service` is the validated relay
  // address.
  virtual void sessionStarted(const Uuid& logicalID, const std::optional<Url>& service) = 0;
  // The local desktop session ended: rates to zero, totals kept.
  virtual void resetTraffic() = 0;
  // The host was switched off: rates to zero, totals kept, no logical
  // session, probing at the idle pace.
  virtual void sessionEnded() = 0;
  // The desktop session's latest statistics with the active peer's
  // signalling counter, when there is one.
  virtual void recordStatistics(const SessionStatistics& statistics,
                                const std::optional<TrafficCounter>& signalCounter) = 0;
  // Looks for Tailscale again now.
  virtual void refreshTailscale() = 0;

  virtual const NetworkStatusSnapshot& snapshot() const = 0;
  // Calls `observer` with every new snapshot; dropping the result ends it.
  using Observer = std::function<void(const NetworkStatusSnapshot&)>;
  [[nodiscard]] virtual std::shared_ptr<void> observe(Observer observer) = 0;
};

}  // namespace hx
