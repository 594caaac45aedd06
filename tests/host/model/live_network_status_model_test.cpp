#include "host/model/live_network_status_model.h"

#include <gtest/gtest.h>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_network_sources.h"
#include "tests/support/relay/fake_websocket.h"

namespace hx {
namespace {

net::NetworkPath pathOver(std::vector<std::string> types, bool satisfied = true) {
  net::NetworkPath path;
  path.status = satisfied ? net::NetworkPath::Status::satisfied : net::NetworkPath::Status::unsatisfied;
  int n = 0;
  for (auto& type : types) path.interfaces.push_back({std::move(type), "if" + std::to_string(n++)});
  return path;
}

Url serviceAt(const std::string& text) { return *Url::parse(text); }

class NetworkStatusTest : public ::testing::Test {
 protected:
  void make() {
    auto health = std::make_unique<test::FakeHealthExchange>();
    auto metered = std::make_unique<test::FakeMeteredPath>();
    exchange = health.get();
    meter = metered.get();
    model = std::make_unique<LiveNetworkStatusModel>(
        loop, LiveNetworkStatusModel::Sources{
                  .paths = paths.factory(),
                  .metered = std::move(metered),
                  .health = std::move(health),
                  .thermal = std::make_unique<test::FakeThermalSensor>(&thermal),
                  .detectTailscale = [this] { return tailscale; },
              });
    model->onEnvironmentChange = [this] { ++environmentChanges; };
    model->onTailscaleBecameActive = [this] { ++tailscaleCalls; };
  }

  // Three probes answered `rtt` ms after they were sent.
  void probeThree(const std::vector<double>& rtts) {
    for (double rtt : rtts) {
      loop.runUntilIdle();
      ASSERT_EQ(exchange->pending.size(), 1u);
      loop.advance(Seconds(rtt / 1000.0));
      exchange->answer(204);
      loop.advance(LiveNetworkStatusModel::idleProbePeriod);
    }
  }

  ManualEventLoop loop;
  test::FakePathMonitors paths;
  ThermalState thermal = ThermalState::nominal;
  TailscaleStatus tailscale;
  test::FakeHealthExchange* exchange = nullptr;
  test::FakeMeteredPath* meter = nullptr;
  std::unique_ptr<LiveNetworkStatusModel> model;
  int environmentChanges = 0;
  int tailscaleCalls = 0;
};

TEST_F(NetworkStatusTest, StartsCheckingWithNothingMeasured) {
  thermal = ThermalState::serious;
  tailscale = {.isActive = true, .ipv4 = "100.64.1.2", .interfaceName = "tailscale0"};
  make();
  const auto& s = model->snapshot();
  EXPECT_EQ(s.quality, NetworkQualitySnapshot());
  EXPECT_EQ(s.quality.title, "Checking");
  EXPECT_EQ(s.interface, "Network");
  EXPECT_EQ(s.media.connection, "Connecting…");
  EXPECT_TRUE(s.hot);
  EXPECT_EQ(s.tailscale, tailscale);
  EXPECT_EQ(tailscaleCalls, 0);
}

TEST_F(NetworkStatusTest, HealthAddressAppendsOneSegment) {
  for (const auto& [service, health] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/b", "https://h/b/healthz"},
           {"https://h/b/", "https://h/b/healthz"},
           {"https://h", "https://h/healthz"},
           {"https://h:8443/", "https://h:8443/healthz"},
       }) {
    EXPECT_EQ(LiveNetworkStatusModel::healthAddress(serviceAt(service)), health) << service;
  }
}

TEST_F(NetworkStatusTest, TheSameUpdateLeavesTheRunningLoopAlone) {
  make();
  model->update(serviceAt("https://relay.test"), false, true);
  const auto generation = model->probeGeneration();
  loop.runUntilIdle();
  ASSERT_EQ(exchange->urls, std::vector<std::string>{"https://relay.test/healthz"});
  model->update(serviceAt("https://relay.test"), false, true);
  model->update(serviceAt("https://relay.test"), false, true);
  loop.runUntilIdle();
  EXPECT_EQ(model->probeGeneration(), generation);
  EXPECT_EQ(exchange->urls.size(), 1u);
  // The monitor is made once.
  EXPECT_EQ(paths.live(), 1u);
}

TEST_F(NetworkStatusTest, ANewServiceDropsTheRequestInFlightAndProbesAtOnce) {
  make();
  model->update(serviceAt("https://old.test"), false, true);
  loop.runUntilIdle();
  ASSERT_EQ(exchange->pending.size(), 1u);
  model->update(serviceAt("https://new.test/base"), false, true);
  loop.runUntilIdle();
  EXPECT_EQ(exchange->urls, (std::vector<std::string>{"https://old.test/healthz", "https://new.test/base/healthz"}));
  // The old answer arrives late and changes nothing, not even the sample count.
  exchange->answer(204);
  loop.runUntilIdle();
  EXPECT_EQ(model->snapshot().quality, NetworkQualitySnapshot());
  EXPECT_EQ(exchange->urls.size(), 2u);
}

TEST_F(NetworkStatusTest, WithoutAServiceOrForegroundNothingIsSent) {
  make();
  model->update(std::nullopt, false, true);
  model->update(serviceAt("https://relay.test"), false, false);
  loop.advance(Seconds(120));
  EXPECT_TRUE(exchange->urls.empty());
  EXPECT_EQ(model->snapshot().quality.title, "Checking");
}

TEST_F(NetworkStatusTest, AnswersOutside2xxAndSilenceAreFailedSamples) {
  struct Case {
    std::optional<int> status;  // nothing: silence past the limit
    std::string title;
  };
  for (const auto& c : std::vector<Case>{{204, "Best"}, {200, "Best"}, {404, "Unavailable"},
                                         {500, "Unavailable"}, {302, "Unavailable"}, {std::nullopt, "Unavailable"}}) {
    make();
    model->update(serviceAt("https://relay.test"), false, true);
    for (int i = 0; i < 3; ++i) {
      loop.runUntilIdle();
      ASSERT_EQ(exchange->pending.size(), 1u);
      if (c.status) {
        loop.advance(Seconds(0.05));
        exchange->answer(*c.status);
      } else {
        loop.advance(LiveNetworkStatusModel::probeTimeout);
        exchange->pending.clear();
      }
      loop.advance(LiveNetworkStatusModel::idleProbePeriod);
    }
    EXPECT_EQ(model->snapshot().quality.title, c.title) << c.status.value_or(0);
  }
}

TEST_F(NetworkStatusTest, ProbesFollowAtTheirPeriodAfterThePreviousEnded) {
  for (const bool active : {false, true}) {
    make();
    model->update(serviceAt("https://relay.test"), active, true);
    loop.runUntilIdle();
    const MonotonicTime sent = loop.now();
    loop.advance(Seconds(1));
    exchange->answer(204);
    const auto period = active ? LiveNetworkStatusModel::activeProbePeriod : LiveNetworkStatusModel::idleProbePeriod;
    loop.advance(period - Seconds(0.01));
    EXPECT_EQ(exchange->urls.size(), 1u) << active;
    loop.advance(Seconds(0.01));
    EXPECT_EQ(exchange->urls.size(), 2u) << active;
    EXPECT_EQ(loop.now() - sent, std::chrono::duration_cast<MonotonicTime::duration>(Seconds(1) + period));
  }
}

TEST_F(NetworkStatusTest, SteadyShortRoundTripsGradeBest) {
  make();
  model->update(serviceAt("https://relay.test"), false, true);
  probeThree({50, 60, 70});
  const auto& quality = model->snapshot().quality;
  EXPECT_EQ(quality.bars, 4);
  EXPECT_EQ(quality.title, "Best");
  ASSERT_TRUE(quality.roundTripMS);
  EXPECT_NEAR(*quality.roundTripMS, 60, 1e-6);
}

TEST_F(NetworkStatusTest, PathChangesResetTheGradeAndALostPathIsOfflineAtOnce) {
  make();
  model->update(serviceAt("https://relay.test"), false, true);
  paths.report(pathOver({"wifi"}));
  probeThree({50, 60, 70});
  EXPECT_EQ(model->snapshot().interface, "Wi-Fi");
  ASSERT_EQ(model->snapshot().quality.title, "Best");

  // Ethernet comes first even when Wi-Fi is also up.
  paths.report(pathOver({"wifi", "wiredEthernet"}));
  EXPECT_EQ(model->snapshot().interface, "Ethernet");
  EXPECT_EQ(model->snapshot().quality, NetworkQualitySnapshot());

  paths.report(pathOver({}, false));
  EXPECT_EQ(model->snapshot().interface, "Network");
  EXPECT_EQ(model->snapshot().quality.bars, 0);
  EXPECT_EQ(model->snapshot().quality.title, "Offline");

  // While the path is down the probe sends nothing and stays offline.
  const auto sent = exchange->urls.size();
  loop.advance(Seconds(60));
  EXPECT_EQ(exchange->urls.size(), sent);
  EXPECT_EQ(model->snapshot().quality.title, "Offline");
}

TEST_F(NetworkStatusTest, MeteredOrCellularPathsReduceDataAndCallTheHookOncePerChange) {
  make();
  model->update(std::nullopt, false, true);
  paths.report(pathOver({"wiredEthernet"}));
  const int refreshes = meter->refreshes;
  EXPECT_GE(refreshes, 1);
  EXPECT_FALSE(model->snapshot().reducedData);
  EXPECT_EQ(environmentChanges, 0);

  meter->set(true);
  EXPECT_TRUE(model->snapshot().reducedData);
  EXPECT_EQ(environmentChanges, 1);
  meter->set(true);
  EXPECT_EQ(environmentChanges, 1);
  meter->set(false);
  EXPECT_FALSE(model->snapshot().reducedData);
  EXPECT_EQ(environmentChanges, 2);

  paths.report(pathOver({"cellular"}));
  EXPECT_EQ(model->snapshot().interface, "Cellular");
  EXPECT_TRUE(model->snapshot().reducedData);
  EXPECT_EQ(environmentChanges, 3);
  // Each path asks the network manager again.
  EXPECT_GT(meter->refreshes, refreshes);
}

TEST_F(NetworkStatusTest, HeatShowsAtOnceAndClearsAfterACalmSpell) {
  make();
  const auto poll = LiveNetworkStatusModel::thermalPollPeriod;
  thermal = ThermalState::serious;
  loop.advance(poll);
  EXPECT_TRUE(model->snapshot().hot);
  EXPECT_EQ(environmentChanges, 1);

  thermal = ThermalState::fair;
  loop.advance(poll);
  EXPECT_TRUE(model->snapshot().hot);
  // Serious again within the 15 s: still hot, no second call.
  thermal = ThermalState::critical;
  loop.advance(poll);
  EXPECT_TRUE(model->snapshot().hot);
  EXPECT_EQ(environmentChanges, 1);

  thermal = ThermalState::nominal;
  loop.advance(poll);
  const MonotonicTime calm = loop.now();
  loop.advance(LiveNetworkStatusModel::coolingDelay - Seconds(0.5));
  EXPECT_TRUE(model->snapshot().hot);
  loop.advance(Seconds(0.5));
  EXPECT_FALSE(model->snapshot().hot);
  EXPECT_EQ(loop.now() - calm, std::chrono::duration_cast<MonotonicTime::duration>(LiveNetworkStatusModel::coolingDelay));
  EXPECT_EQ(environmentChanges, 2);
}

TEST_F(NetworkStatusTest, TailscaleBecomingActiveCallsTheHookOnce) {
  make();
  int published = 0;
  auto observation = model->observe([&](const NetworkStatusSnapshot&) { ++published; });
  model->refreshTailscale();
  EXPECT_EQ(published, 0);

  tailscale = {.isActive = true, .ipv4 = "100.64.1.2", .interfaceName = "tailscale0"};
  model->refreshTailscale();
  model->refreshTailscale();
  EXPECT_EQ(tailscaleCalls, 1);
  EXPECT_EQ(model->snapshot().tailscale, tailscale);
  EXPECT_EQ(published, 1);

  tailscale = {};
  model->refreshTailscale();
  EXPECT_FALSE(model->snapshot().tailscale.isActive);
  EXPECT_EQ(tailscaleCalls, 1);

  // A path update looks again too.
  tailscale = {.isActive = true, .ipv6 = "fd7a:115c:a1e0::1", .interfaceName = "tailscale0"};
  model->update(std::nullopt, false, true);
  EXPECT_EQ(tailscaleCalls, 2);
}

TEST_F(NetworkStatusTest, TrafficFollowsTheLogicalSession) {
  make();
  const Uuid first = Uuid::random();
  const TrafficCounter signal{"signal:A", 100, 50};
  auto stats = [](std::optional<std::vector<TrafficCounter>> counters) {
    SessionStatistics s{.roundTripMS = 12, .connection = "Direct"};
    s.transportCounters = std::move(counters);
    return s;
  };

  // Without a logical session only the statistics show.
  model->recordStatistics(stats(std::vector<TrafficCounter>{{"t", 1000, 2000}}), signal);
  EXPECT_EQ(model->snapshot().media.connection, "Direct");
  EXPECT_EQ(model->snapshot().traffic, SessionTraffic());

  model->sessionStarted(first, serviceAt("https://relay.test"));
  model->recordStatistics(stats(std::vector<TrafficCounter>{{"t", 1000, 2000}}), signal);
  EXPECT_EQ(model->snapshot().traffic.sent, 1100u);
  EXPECT_EQ(model->snapshot().traffic.received, 2050u);

  // A report without counters reuses the last ones; the signal counter is
  // counted only with the report that brought it.
  loop.advance(Seconds(2));
  model->recordStatistics(stats(std::nullopt), std::nullopt);
  EXPECT_EQ(model->snapshot().traffic.sent, 1100u);
  loop.advance(Seconds(2));
  model->recordStatistics(stats(std::vector<TrafficCounter>{{"t", 3000, 2000}}), std::nullopt);
  EXPECT_EQ(model->snapshot().traffic.sent, 3100u);
  EXPECT_DOUBLE_EQ(model->snapshot().traffic.uploadBytesPerSecond, 1000);

  // Teardown keeps the totals with zero rates, and the same logical session
  // goes on counting after a reconnection.
  model->resetTraffic();
  EXPECT_EQ(model->snapshot().traffic.sent, 3100u);
  EXPECT_EQ(model->snapshot().traffic.uploadBytesPerSecond, 0);
  model->sessionStarted(first, serviceAt("https://relay.test"));
  EXPECT_EQ(model->snapshot().traffic.sent, 3100u);

  model->sessionEnded();
  EXPECT_EQ(model->snapshot().traffic.sent, 3100u);
  model->recordStatistics(stats(std::vector<TrafficCounter>{{"t", 9000, 9000}}), std::nullopt);
  EXPECT_EQ(model->snapshot().traffic.sent, 3100u);

  // A new logical session starts from zero.
  model->sessionStarted(Uuid::random(), serviceAt("https://relay.test"));
  EXPECT_EQ(model->snapshot().traffic, SessionTraffic());
}

TEST_F(NetworkStatusTest, SessionsSetTheProbePace) {
  make();
  model->update(serviceAt("https://relay.test"), false, true);
  loop.runUntilIdle();
  const auto generation = model->probeGeneration();
  model->sessionStarted(Uuid::random(), serviceAt("https://relay.test"));
  EXPECT_NE(model->probeGeneration(), generation);
  loop.runUntilIdle();
  exchange->pending.clear();
  exchange->urls.clear();
  model->sessionEnded();
  loop.runUntilIdle();
  // Still probing, now at the idle pace.
  ASSERT_EQ(exchange->pending.size(), 1u);
  exchange->answer(204);
  loop.advance(LiveNetworkStatusModel::activeProbePeriod);
  EXPECT_EQ(exchange->urls.size(), 1u);
  loop.advance(LiveNetworkStatusModel::idleProbePeriod - LiveNetworkStatusModel::activeProbePeriod);
  EXPECT_EQ(exchange->urls.size(), 2u);
}

}  // namespace
}  // namespace hx
