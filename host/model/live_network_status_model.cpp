#include "host/model/live_network_status_model.h"

#include <algorithm>
#include <utility>

#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger networkLog("model.network");

// The interface kind a path uses, the wired one first.
std::string interfaceKind(const net::NetworkPath& path) {
  const auto uses = [&](std::string_view type) {
    return std::ranges::any_of(path.interfaces, [&](const auto& i) { return i.type == type; });
  };
  if (uses("wiredEthernet")) return "Ethernet";
  if (uses("wifi")) return "Wi-Fi";
  if (uses("cellular")) return "Cellular";
  return "Network";
}

bool isHot(ThermalState state) { return state == ThermalState::serious || state == ThermalState::critical; }

}  // namespace

LiveNetworkStatusModel::LiveNetworkStatusModel(EventLoop& loop, Sources sources)
    : loop_(loop), sources_(std::move(sources)) {
  if (sources_.thermal) thermalState_ = sources_.thermal->current();
  snapshot_.hot = isHot(thermalState_);
  if (sources_.detectTailscale) snapshot_.tailscale = sources_.detectTailscale();
  if (sources_.metered) {
    sources_.metered->onChange = lifetime_.guard([this] { applyReducedData(); });
  }
  // The kernel sends no thermal notices: a poll stands in, and only a
  // changed state counts as one.
  if (sources_.thermal) {
    thermalPoll_ = loop_.runAfter(thermalPollPeriod, lifetime_.guard([this] { pollThermal(); }));
  }
}

LiveNetworkStatusModel::~LiveNetworkStatusModel() {
  // The monitor and the metered watch call back into the model; they go first.
  monitor_.reset();
  sources_.metered.reset();
}

std::shared_ptr<void> LiveNetworkStatusModel::observe(Observer observer) {
  const std::uint64_t key = nextObserver_++;
  observers_[key] = std::move(observer);
  return std::shared_ptr<void>(nullptr, lifetime_.guard([this, key](void*) { observers_.erase(key); }));
}

void LiveNetworkStatusModel::publish(const std::function<void(NetworkStatusSnapshot&)>& change) {
  NetworkStatusSnapshot next = snapshot_;
  change(next);
  if (next == snapshot_) return;
  snapshot_ = std::move(next);
  const auto observers = observers_;
  for (const auto& [key, observer] : observers) {
    if (observers_.count(key)) observer(snapshot_);
  }
}

std::string LiveNetworkStatusModel::healthAddress(const Url& service) {
  std::string base = service.text.substr(0, service.text.find_first_of("?#"));
  if (base.empty() || base.back() != '/') base += '/';
  return base + "healthz";
}

// --- Session and service ---------------------------------------------------------

void LiveNetworkStatusModel::update(const std::optional<Url>& service, bool active, bool foreground) {
  loop_.checkCurrent();
  const bool changed = service != service_ || foreground != foreground_ || active != active_;
  service_ = service;
  active_ = active;
  foreground_ = foreground;
  if (!monitor_ && sources_.paths) {
    monitor_ = sources_.paths("network-status");
    monitor_->start(lifetime_.guard([this](const net::NetworkPath& path) { handlePath(path); }));
  }
  refreshTailscale();
  if (changed || !probing_) restartProbe();
}

void LiveNetworkStatusModel::sessionStarted(const Uuid& logicalID, const std::optional<Url>& service) {
  loop_.checkCurrent();
  if (logicalID_ != logicalID) {
    // A new logical session counts from zero; a reconnection of the same
    // one goes on counting.
    accumulator_ = SessionTrafficAccumulator();
    publish([](NetworkStatusSnapshot& s) { s.traffic = SessionTraffic(); });
    lastCounters_.clear();
    logicalID_ = logicalID;
  }
  update(service, true, true);
}

void LiveNetworkStatusModel::resetTraffic() {
  loop_.checkCurrent();
  accumulator_.stop();
  publish([&](NetworkStatusSnapshot& s) { s.traffic = accumulator_.value(); });
}

void LiveNetworkStatusModel::sessionEnded() {
  loop_.checkCurrent();
  accumulator_.stop();
  publish([&](NetworkStatusSnapshot& s) { s.traffic = accumulator_.value(); });
  logicalID_.reset();
  update(service_, false, foreground_);
}

void LiveNetworkStatusModel::recordStatistics(const SessionStatistics& statistics,
                                              const std::optional<TrafficCounter>& signalCounter) {
  loop_.checkCurrent();
  publish([&](NetworkStatusSnapshot& s) { s.media = statistics; });
  if (!logicalID_) return;
  if (statistics.transportCounters) lastCounters_ = *statistics.transportCounters;
  // The signalling counter is counted with this report only: the next report
  // brings its own.
  std::vector<TrafficCounter> counters = lastCounters_;
  if (signalCounter) counters.push_back(*signalCounter);
  accumulator_.observe(counters, loop_.now());
  publish([&](NetworkStatusSnapshot& s) { s.traffic = accumulator_.value(); });
}

// --- Path ---------------------------------------------------------------------------

void LiveNetworkStatusModel::handlePath(const net::NetworkPath& path) {
  const std::string kind = interfaceKind(path);
  const bool reachable = path.status == net::NetworkPath::Status::satisfied;
  if (kind != snapshot_.interface || reachable != reachable_) {
    evaluator_ = NetworkQualityEvaluator();
    publish([](NetworkStatusSnapshot& s) { s.quality = NetworkQualitySnapshot(); });
  }
  cellular_ = std::ranges::any_of(path.interfaces, [](const auto& i) { return i.type == "cellular"; });
  // The metered flag is asked again with every path; its answer arrives
  // later through applyReducedData.
  if (sources_.metered) sources_.metered->refresh();
  publish([&](NetworkStatusSnapshot& s) { s.interface = kind; });
  reachable_ = reachable;
  applyReducedData();
  if (!reachable_) {
    const auto quality = evaluator_.observe(std::nullopt, false);
    publish([&](NetworkStatusSnapshot& s) { s.quality = quality; });
  }
  refreshTailscale();
}

void LiveNetworkStatusModel::applyReducedData() {
  const bool reduced = (sources_.metered && sources_.metered->metered()) || cellular_;
  if (reduced == snapshot_.reducedData) return;
  publish([&](NetworkStatusSnapshot& s) { s.reducedData = reduced; });
  if (onEnvironmentChange) onEnvironmentChange();
}

// --- Health probe ---------------------------------------------------------------

void LiveNetworkStatusModel::restartProbe() {
  nextProbe_.cancel();
  probeTimeout_.cancel();
  probing_ = false;
  ++probeGeneration_;
  if (!foreground_ || !service_ || !sources_.health) return;
  probing_ = true;
  const std::uint64_t generation = probeGeneration_;
  // The first probe of a loop starts at once, after the caller's work.
  loop_.post(lifetime_.guard([this, generation] { probe(generation); }));
}

void LiveNetworkStatusModel::probe(std::uint64_t generation) {
  if (generation != probeGeneration_ || !service_) return;
  const std::uint64_t attempt = ++probeAttempt_;
  probeStart_ = loop_.now();
  if (!reachable_) {
    // Nothing is sent while the path is down; the sample is a failure.
    finishProbe(generation, attempt, std::nullopt);
    return;
  }
  net::HttpsRequest request;
  request.method = "GET";
  request.url = healthAddress(*service_);
  request.timeout = probeTimeout;
  request.maxBodyBytes = 4096;
  // The exchange keeps to the same limit; the timer makes it hold whatever
  // the exchange does.
  probeTimeout_ = loop_.runAfter(probeTimeout, lifetime_.guard([this, generation, attempt] {
                                   finishProbe(generation, attempt, std::nullopt);
                                 }));
  sources_.health->send(request, lifetime_.guard([this, generation, attempt](net::HttpsResult result) {
    std::optional<double> sample;
    if (result.response && result.response->status >= 200 && result.response->status <= 299) {
      sample = toSeconds(loop_.now() - probeStart_) * 1000.0;
    }
    finishProbe(generation, attempt, sample);
  }));
}

void LiveNetworkStatusModel::finishProbe(std::uint64_t generation, std::uint64_t attempt,
                                         std::optional<double> roundTripMS) {
  // The request's answer and its time-out race; the first one counts.
  if (attempt != probeAttempt_) return;
  ++probeAttempt_;
  probeTimeout_.cancel();
  // A probe of a replaced loop is dropped unseen.
  if (generation != probeGeneration_) return;
  const auto quality = evaluator_.observe(roundTripMS, reachable_);
  publish([&](NetworkStatusSnapshot& s) { s.quality = quality; });
  refreshTailscale();
  if (generation != probeGeneration_) return;
  const auto period = active_ ? activeProbePeriod : idleProbePeriod;
  nextProbe_ = loop_.runAfter(period, lifetime_.guard([this, generation] { probe(generation); }));
}

// --- Thermal ---------------------------------------------------------------------

void LiveNetworkStatusModel::pollThermal() {
  thermalPoll_ = loop_.runAfter(thermalPollPeriod, lifetime_.guard([this] { pollThermal(); }));
  const ThermalState state = sources_.thermal->current();
  if (state == thermalState_) return;
  thermalState_ = state;
  refreshThermal(state);
}

void LiveNetworkStatusModel::refreshThermal(ThermalState state) {
  cooling_.cancel();
  if (isHot(state)) {
    if (snapshot_.hot) return;
    publish([](NetworkStatusSnapshot& s) { s.hot = true; });
    if (onEnvironmentChange) onEnvironmentChange();
    return;
  }
  if (!snapshot_.hot) return;
  // Heat shows at once and clears only after a calm spell.
  cooling_ = loop_.runAfter(coolingDelay, lifetime_.guard([this] {
                              const ThermalState now = sources_.thermal->current();
                              thermalState_ = now;
                              if (isHot(now)) return;
                              publish([](NetworkStatusSnapshot& s) { s.hot = false; });
                              if (onEnvironmentChange) onEnvironmentChange();
                            }));
}

// --- Tailscale ----------------------------------------------------------------------

void LiveNetworkStatusModel::refreshTailscale() {
  loop_.checkCurrent();
  if (!sources_.detectTailscale) return;
  const TailscaleStatus detected = sources_.detectTailscale();
  const bool wasActive = snapshot_.tailscale.isActive;
  publish([&](NetworkStatusSnapshot& s) { s.tailscale = detected; });
  if (detected.isActive && !wasActive && onTailscaleBecameActive) onTailscaleBecameActive();
}

}  // namespace hx
