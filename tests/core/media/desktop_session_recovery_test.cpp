#include <gtest/gtest.h>

#include <limits>
#include <variant>

#include "core/media/desktop_media_watchdog.h"
#include "core/media/desktop_recovery_plan.h"
#include "core/media/desktop_session_lease.h"

namespace hx {
namespace {

using Action = DesktopMediaWatchdog::Action;

const Uuid recoverySession = *Uuid::parse("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
const Uuid otherSession = *Uuid::parse("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E9");

TEST(DesktopSessionLease, ExpiresOnlyPastItsTimeout) {
  const DesktopSessionLease lease(recoverySession, "device-a", monotonicAt(100));
  EXPECT_EQ(lease.timeout(), std::chrono::seconds(45));
  struct Row {
    Uuid session;
    std::string_view device;
    double now;
    bool expired, mayResume;
  };
  const Row rows[] = {
      {recoverySession, "device-a", 100, false, true},   {recoverySession, "device-a", 145, false, true},
      {recoverySession, "device-a", 145.5, true, false}, {recoverySession, "device-b", 100, false, false},
      {recoverySession, "Device-a", 100, false, false},  {otherSession, "device-a", 100, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.device << " at " << r.now);
    EXPECT_EQ(lease.expired(monotonicAt(r.now)), r.expired);
    EXPECT_EQ(lease.mayResume(r.session, r.device, monotonicAt(r.now)), r.mayResume);
  }
}

TEST(DesktopSessionLease, ActivityNeverMovesBackAndTheTimeoutIsSettable) {
  DesktopSessionLease lease(recoverySession, "device-a", monotonicAt(100));
  lease.activity(monotonicAt(90));
  EXPECT_EQ(lease.lastActivity(), monotonicAt(100));
  lease.activity(monotonicAt(130));
  EXPECT_EQ(lease.lastActivity(), monotonicAt(130));
  EXPECT_FALSE(lease.expired(monotonicAt(175)));
  EXPECT_TRUE(lease.expired(monotonicAt(175.01)));

  lease.setTimeout(Seconds(5));
  EXPECT_TRUE(lease.mayResume(recoverySession, "device-a", monotonicAt(135)));
  EXPECT_TRUE(lease.expired(monotonicAt(135.5)));
}

// One event for the watchdog, and the action a poll returns.
struct Poll {
  double now;
  bool signalingReady = true;
};
struct Frames {
  std::int64_t count;
  double now;
};
struct Heartbeat {
  double now;
};
struct Host {
  DesktopHealthSnapshot health;
  double now;
};
using RecoveryEvent = std::variant<Poll, Frames, Heartbeat, Host>;

struct RecoveryStep {
  RecoveryEvent event;
  Action expected = Action::none;  // for a poll
};

void run(DesktopMediaWatchdog& watchdog, const std::vector<RecoveryStep>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Poll>) {
            EXPECT_EQ(watchdog.poll(monotonicAt(e.now), e.signalingReady), steps[i].expected)
                << "at " << e.now;
          } else if constexpr (std::is_same_v<E, Frames>) {
            watchdog.observe(e.count, monotonicAt(e.now));
          } else if constexpr (std::is_same_v<E, Heartbeat>) {
            watchdog.observeHeartbeat(monotonicAt(e.now));
          } else {
            watchdog.observeHost(e.health, monotonicAt(e.now));
          }
        },
        steps[i].event);
  }
}

DesktopHealthSnapshot idleHost(std::int64_t sent,
                               std::optional<DesktopFailureReason> failure = std::nullopt) {
  return {.captureFrames = 500, .sentFrames = sent, .captureIdle = true, .failure = failure};
}

TEST(DesktopMediaWatchdog, EscalatesAStallFromICERestartToRebuild) {
  struct Row {
    std::string_view name;
    double started;
    std::vector<RecoveryStep> steps;
  };
  const Row rows[] = {
      {"no first frame",
       0,
       {{Poll{17.9}},
        {Poll{18}, Action::restartICE},
        {Poll{25}},
        {Poll{29.9}},
        {Poll{30}, Action::rebuildSession},
        {Poll{31}},
        {Poll{1000}},
        {Frames{1, 1001}},
        {Poll{1008.9}},
        {Poll{1009}, Action::restartICE}}},
      {"frames stop",
       0,
       {{Frames{5, 100}},
        {Poll{107.9}},
        {Poll{108}, Action::restartICE},
        {Frames{6, 109}},
        {Poll{116.9}},
        {Poll{117}, Action::restartICE}}},
      {"a frame during the grace ends the repair",
       0,
       {{Frames{5, 100}},
        {Poll{108}, Action::restartICE},
        {Frames{6, 115}},
        {Poll{120}},
        {Poll{123}, Action::restartICE}}},
      {"the same count, or 0, is no progress",
       0,
       {{Frames{5, 100}}, {Frames{5, 105}}, {Frames{0, 106}}, {Poll{108}, Action::restartICE}}},
      {"a lower count is progress",
       0,
       {{Frames{5, 100}}, {Frames{2, 105}}, {Poll{112.9}}, {Poll{113}, Action::restartICE}}},
      {"nothing is repaired while signalling is down",
       0,
       {{Poll{18, false}},
        {Poll{500, false}},
        {Poll{500}, Action::restartICE},
        {Poll{600, false}},
        {Poll{511.9}},
        {Poll{512}, Action::rebuildSession}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopMediaWatchdog watchdog(monotonicAt(r.started));
    run(watchdog, r.steps);
  }
}

TEST(DesktopMediaWatchdog, SignallingDownChangesNothing) {
  DesktopMediaWatchdog watchdog(MonotonicTime{});
  watchdog.observe(3, monotonicAt(1));
  const std::map<std::string, std::string> before = watchdog.diagnostics(monotonicAt(1000));
  EXPECT_EQ(watchdog.poll(monotonicAt(1000), false), Action::none);
  EXPECT_EQ(watchdog.diagnostics(monotonicAt(1000)), before);
  EXPECT_EQ(watchdog.repairStarted(), std::nullopt);
}

// The host is alive (heartbeat and report under 3 s old), its capture idle
// without a failure and it has sent nothing for 8 s: a still screen, not a stall.
TEST(DesktopMediaWatchdog, AnIdleHostIsNoStall) {
  const std::vector<RecoveryStep> frames = {{Frames{10, 0}}, {Host{idleHost(40), 0}}};
  struct Row {
    std::string_view name;
    std::vector<RecoveryStep> steps;
    Action atTwenty;
  };
  const Row rows[] = {
      {"idle", {{Heartbeat{18}}, {Host{idleHost(40), 18}}}, Action::none},
      {"idle, sent frames grew 8 s ago",
       {{Host{idleHost(41), 12}}, {Heartbeat{18}}, {Host{idleHost(41), 18}}},
       Action::none},
      {"sent frames grew 5 s ago",
       {{Host{idleHost(41), 15}}, {Heartbeat{18}}, {Host{idleHost(41), 18}}},
       Action::restartICE},
      {"a failure reported",
       {{Heartbeat{18}}, {Host{idleHost(40, DesktopFailureReason::capture), 18}}},
       Action::restartICE},
      {"capture not idle",
       {{Heartbeat{18}}, {Host{{.captureFrames = 1, .sentFrames = 40, .captureIdle = false}, 18}}},
       Action::restartICE},
      {"heartbeat 3 s old", {{Heartbeat{17}}, {Host{idleHost(40), 18}}}, Action::restartICE},
      {"heartbeat 2.9 s old", {{Heartbeat{17.1}}, {Host{idleHost(40), 18}}}, Action::none},
      {"report 3 s old", {{Heartbeat{18}}, {Host{idleHost(40), 17}}}, Action::restartICE},
      {"no heartbeat ever", {{Host{idleHost(40), 18}}}, Action::restartICE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopMediaWatchdog watchdog(MonotonicTime{});
    run(watchdog, frames);
    run(watchdog, r.steps);
    EXPECT_EQ(watchdog.poll(monotonicAt(20), true), r.atTwenty);
  }
}

TEST(DesktopMediaWatchdog, AnIdleHostHoldsIndefinitelyAndCancelsARepair) {
  DesktopMediaWatchdog watchdog(MonotonicTime{});
  run(watchdog, {{Frames{10, 0}}, {Poll{8}, Action::restartICE}});
  // The first report never counts as the host sending.
  for (double t = 9; t < 200; t += 1) {
    watchdog.observeHeartbeat(monotonicAt(t));
    watchdog.observeHost(idleHost(40), monotonicAt(t));
    ASSERT_EQ(watchdog.poll(monotonicAt(t + 0.5), true), Action::none) << t;
    EXPECT_EQ(watchdog.repairStarted(), std::nullopt);
  }
  // The host stops answering: the stall is seen again.
  EXPECT_EQ(watchdog.poll(monotonicAt(202), true), Action::restartICE);
}

TEST(DesktopMediaWatchdog, RepairStatus) {
  DesktopMediaWatchdog watchdog(MonotonicTime{});
  EXPECT_EQ(watchdog.repairStatus(), "Connecting…");
  watchdog.poll(monotonicAt(18), true);
  EXPECT_EQ(watchdog.repairStatus(), "Connecting…");
  watchdog.observe(1, monotonicAt(19));
  EXPECT_EQ(watchdog.repairStatus(), "Recovering…");
}

TEST(DesktopMediaWatchdog, Diagnostics) {
  DesktopMediaWatchdog fresh(MonotonicTime{});
  EXPECT_EQ(fresh.diagnostics(monotonicAt(5)),
            (std::map<std::string, std::string>{{"watchdogFrames", "0"}}));

  DesktopMediaWatchdog watchdog(MonotonicTime{});
  watchdog.observe(42, monotonicAt(10));
  watchdog.observeHeartbeat(monotonicAt(11.25));
  watchdog.observeHost(idleHost(7), monotonicAt(11));
  watchdog.observeHost({.captureFrames = 900,
                        .sentFrames = 8,
                        .captureIdle = false,
                        .failure = DesktopFailureReason::network},
                       monotonicAt(11.5));
  EXPECT_EQ(watchdog.poll(monotonicAt(18), true), Action::restartICE);
  EXPECT_EQ(watchdog.diagnostics(monotonicAt(19.5)), (std::map<std::string, std::string>{
                                                         {"watchdogFrames", "42"},
                                                         {"watchdogFrameAgeMS", "9500.0"},
                                                         {"watchdogHeartbeatAgeMS", "8250.0"},
                                                         {"watchdogHostHealthAgeMS", "8000.0"},
                                                         {"watchdogHostProgressAgeMS", "8000.0"},
                                                         {"watchdogActionAgeMS", "1500.0"},
                                                         {"watchdogLastAction", "restartICE"},
                                                         {"watchdogHostIdle", "0"},
                                                         {"watchdogHostSentFrames", "8"},
                                                         {"watchdogHostCaptureFrames", "900"},
                                                         {"watchdogHostFailure", "network"},
                                                     }));

  // Readings after `now` count as age 0.
  const auto early = watchdog.diagnostics(monotonicAt(10.5));
  EXPECT_EQ(early.at("watchdogHeartbeatAgeMS"), "0.0");
  EXPECT_EQ(early.at("watchdogFrameAgeMS"), "500.0");
}

TEST(DesktopRecoveryPlan, DelayDoublesFromHalfASecondUpToFifteen) {
  DesktopRecoveryPlan plan;
  const double delays[] = {0.5, 1, 2, 4, 8, 15, 15, 15};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    SCOPED_TRACE(i + 1);
    const auto retry = plan.failed(DesktopTransportMode::direct, {}, std::nullopt);
    EXPECT_EQ(retry,
              (DesktopRecoveryPlan::Retry{DesktopTransportMode::direct, Seconds(delays[i])}));
    EXPECT_EQ(plan.failures(), static_cast<std::int64_t>(i + 1));
  }
}

TEST(DesktopRecoveryPlan, OnlyThirtyHealthySecondsForgiveFailures) {
  struct Row {
    std::string_view name;
    std::vector<double> healthyAt;  // healthy calls after three failures
    double nextDelay;
  };
  const Row rows[] = {
      {"30 s healthy", {0, 30}, 0.5},
      {"29.9 s healthy", {0, 29.9}, 4},
      {"a single healthy call", {100}, 4},
      {"the spell starts at the first healthy call", {10, 20, 40}, 0.5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopRecoveryPlan plan;
    for (int i = 0; i < 3; ++i) plan.failed(DesktopTransportMode::direct, {}, std::nullopt);
    for (double t : r.healthyAt) plan.healthy(monotonicAt(t), DesktopTransportMode::direct);
    EXPECT_EQ(plan.failed(DesktopTransportMode::direct, {}, std::nullopt).delay,
              Seconds(r.nextDelay));
  }

  // A failure in the middle of a spell starts it again.
  DesktopRecoveryPlan plan;
  plan.failed(DesktopTransportMode::direct, {}, std::nullopt);
  plan.healthy(monotonicAt(0), std::nullopt);
  plan.failed(DesktopTransportMode::direct, {}, std::nullopt);
  EXPECT_EQ(plan.healthySince(), std::nullopt);
  plan.healthy(monotonicAt(20), std::nullopt);
  plan.healthy(monotonicAt(30), std::nullopt);
  EXPECT_EQ(plan.failures(), 2);
  plan.healthy(monotonicAt(50), std::nullopt);
  EXPECT_EQ(plan.failures(), 0);
}

TEST(DesktopRecoveryPlan, TheServersAndModesGivenChangeNothing) {
  DesktopRecoveryPlan plan;
  const std::vector<RelayICE> servers = {{.urls = {"stun:stun.example:3478"}}};
  EXPECT_EQ(plan.failed(DesktopTransportMode::direct, servers, DesktopTransportMode::direct),
            (DesktopRecoveryPlan::Retry{DesktopTransportMode::direct, Seconds(0.5)}));
}

}  // namespace
}  // namespace hx
