#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/media/network_quality_evaluator.h"
#include "core/media/session_traffic_accumulator.h"
#include "core/protocol/https_exchange.h"
#include "host/model/network_status_model.h"
#include "platform/net/metered_path.h"
#include "platform/net/path_monitor.h"
#include "platform/power/thermal_state.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"

namespace hx {

// The network status model over this machine's sources: the kernel's
// network path, the network manager's metered flag, a health probe of the
// relay service, the thermal zones and the Tailscale tunnel. Everything
// runs on the model loop; time is the loop's clock and every wait a loop
// timer.
class LiveNetworkStatusModel final : public NetworkStatusModel {
 public:
  struct Sources {
    // Made on the first update(), kept until the model goes.
    net::PathMonitorFactory paths;
    // Nothing: no path is ever constrained.
    std::unique_ptr<net::MeteredPathWatch> metered;
    // Carries the health probe; its completions run on the model loop.
    std::unique_ptr<net::HttpsExchange> health;
    std::unique_ptr<ThermalSensor> thermal;
    std::function<TailscaleStatus()> detectTailscale;
  };

  // The health probe's limit, the probe periods and the thermal pacing.
  static constexpr std::chrono::seconds probeTimeout{3};
  static constexpr std::chrono::seconds activeProbePeriod{5};
  static constexpr std::chrono::seconds idleProbePeriod{15};
  static constexpr std::chrono::seconds thermalPollPeriod{5};
  static constexpr std::chrono::seconds coolingDelay{15};

  // Reads the thermal state and Tailscale once; the path and the probe wait
  // for the first update().
  LiveNetworkStatusModel(EventLoop& loop, Sources sources);
  ~LiveNetworkStatusModel() override;

  void update(const std::optional<Url>& service, bool active, bool foreground) override;
  void sessionStarted(const Uuid& logicalID, const std::optional<Url>& service) override;
  void resetTraffic() override;
  void sessionEnded() override;
  void recordStatistics(const SessionStatistics& statistics,
                        const std::optional<TrafficCounter>& signalCounter) override;
  void refreshTailscale() override;

  const NetworkStatusSnapshot& snapshot() const override { return snapshot_; }
  std::shared_ptr<void> observe(Observer observer) override;

  // Identifies the running probe loop; a restart draws a new one.
  std::uint64_t probeGeneration() const { return probeGeneration_; }
  // The health address of a relay service: its path with "healthz" appended
  // as one more segment.
  static std::string healthAddress(const Url& service);

 private:
  void publish(const std::function<void(NetworkStatusSnapshot&)>& change);
  void handlePath(const net::NetworkPath& path);
  void applyReducedData();
  void restartProbe();
  void probe(std::uint64_t generation);
  void finishProbe(std::uint64_t generation, std::uint64_t attempt, std::optional<double> roundTripMS);
  void pollThermal();
  void refreshThermal(ThermalState state);

  EventLoop& loop_;
  Sources sources_;
  NetworkStatusSnapshot snapshot_;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextObserver_ = 0;

  NetworkQualityEvaluator evaluator_;
  SessionTrafficAccumulator accumulator_;
  std::unique_ptr<net::PathMonitor> monitor_;
  bool reachable_ = true;
  bool cellular_ = false;
  std::optional<Url> service_;
  bool active_ = false;
  bool foreground_ = true;
  std::optional<Uuid> logicalID_;
  std::vector<TrafficCounter> lastCounters_;

  // The probe loop: its generation, the running request (its attempt
  // number and start), the request's limit and the wait before the next.
  std::uint64_t probeGeneration_ = 0;
  bool probing_ = false;
  std::uint64_t probeAttempt_ = 0;
  MonotonicTime probeStart_{};
  Timer probeTimeout_;
  Timer nextProbe_;

  ThermalState thermalState_ = ThermalState::nominal;
  Timer thermalPoll_;
  Timer cooling_;

  Lifetime lifetime_;
};

}  // namespace hx
