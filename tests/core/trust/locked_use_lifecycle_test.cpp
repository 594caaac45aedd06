#include "core/trust/locked_use_lifecycle.h"

#include <gtest/gtest.h>

#include "core/protocol/locked_use_fault.h"
#include "tests/support/fault_kind.h"

namespace hx {
namespace {

using Phase = LockedUsePhase;
using UseKind = LockedUseFault::Kind;

const Uuid lifecycleRequest = *Uuid::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
const Uuid earlierRequest = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

template <class F>
std::optional<UseKind> lifecycleFault(F&& call) {
  return test::faultKindOf<LockedUseFault>(std::forward<F>(call));
}

// A lifecycle brought along the normal road up to `phase`, with the curtain up
// at t = 100 and the screen unlocked at t = 102.
LockedUseLifecycle reached(Phase phase) {
  LockedUseLifecycle life;
  if (phase == Phase::locked) return life;
  life.begin(lifecycleRequest);
  if (phase == Phase::awaitingAuthentication) return life;
  life.authenticated(lifecycleRequest);
  if (phase == Phase::preparingProtection) return life;
  life.screenProtected(lifecycleRequest, monotonicAt(100));
  if (phase == Phase::unlocking) return life;
  life.unlocked(lifecycleRequest, monotonicAt(102));
  if (phase == Phase::privateSession) return life;
  life.relock(phase == Phase::localUnlockRequired);
  if (phase == Phase::relocking) return life;
  life.observedLocked();
  return life;
}

TEST(LockedUseLifecycle, NormalRoadAndBackToLocked) {
  LockedUseLifecycle life;
  EXPECT_EQ(life, LockedUseLifecycle());
  EXPECT_EQ(life.phase(), Phase::locked);
  const Phase road[] = {Phase::awaitingAuthentication, Phase::preparingProtection, Phase::unlocking,
                        Phase::privateSession, Phase::relocking};
  for (Phase p : road) {
    EXPECT_EQ(reached(p).phase(), p);
    EXPECT_EQ(reached(p).requestID(), lifecycleRequest) << rawValue(p);
  }
  life = reached(Phase::relocking);
  life.observedLocked();
  EXPECT_EQ(life.phase(), Phase::locked);
  EXPECT_FALSE(life.requestID());
  EXPECT_NO_THROW(life.begin(earlierRequest));
}

TEST(LockedUseLifecycle, EachStepOnlyFromThePhaseBeforeItAndForItsRequest) {
  // Every (phase, step, request) combination: only the step that follows its
  // phase, named with the request in progress, is accepted.
  const Phase phases[] = {Phase::locked,
                          Phase::awaitingAuthentication,
                          Phase::preparingProtection,
                          Phase::unlocking,
                          Phase::privateSession,
                          Phase::relocking,
                          Phase::localUnlockRequired};
  struct Step {
    const char* name;
    Phase from;
    Phase to;
    void (*call)(LockedUseLifecycle&, const Uuid&);
  };
  const Step steps[] = {
      {"authenticated", Phase::awaitingAuthentication, Phase::preparingProtection,
       [](LockedUseLifecycle& l, const Uuid& id) { l.authenticated(id); }},
      {"protected", Phase::preparingProtection, Phase::unlocking,
       [](LockedUseLifecycle& l, const Uuid& id) { l.screenProtected(id, monotonicAt(200)); }},
      {"unlocked", Phase::unlocking, Phase::privateSession,
       [](LockedUseLifecycle& l, const Uuid& id) { l.unlocked(id, monotonicAt(200)); }},
  };
  for (Phase phase : phases) {
    for (const Step& step : steps) {
      for (const Uuid& id : {lifecycleRequest, earlierRequest}) {
        LockedUseLifecycle life = reached(phase);
        const LockedUseLifecycle before = life;
        const auto fault = lifecycleFault([&] { step.call(life, id); });
        const std::string where = std::string(step.name) + " in " + std::string(rawValue(phase)) +
                                  (id == lifecycleRequest ? "" : " with an earlier request");
        if (phase == step.from && id == lifecycleRequest) {
          EXPECT_EQ(fault, std::nullopt) << where;
          EXPECT_EQ(life.phase(), step.to) << where;
        } else {
          EXPECT_EQ(fault, UseKind::stale) << where;
          EXPECT_EQ(life, before) << where << " changed the lifecycle";
        }
      }
    }
  }
}

TEST(LockedUseLifecycle, BeginIsRefusedWhileARequestIsHeldOrRecoveryIsDue) {
  struct Case {
    Phase phase;
    std::optional<UseKind> fault;
  };
  const Case cases[] = {
      {Phase::locked, std::nullopt},
      {Phase::awaitingAuthentication, UseKind::busy},
      {Phase::privateSession, UseKind::busy},
      {Phase::relocking, UseKind::busy},  // until the screen is seen locked
      {Phase::localUnlockRequired, UseKind::localUnlockRequired},
  };
  for (const auto& c : cases) {
    LockedUseLifecycle life = reached(c.phase);
    const LockedUseLifecycle before = life;
    EXPECT_EQ(lifecycleFault([&] { life.begin(earlierRequest); }), c.fault) << rawValue(c.phase);
    if (c.fault) {
      EXPECT_EQ(life, before) << rawValue(c.phase);
    } else {
      EXPECT_EQ(life.phase(), Phase::awaitingAuthentication);
      EXPECT_EQ(life.requestID(), earlierRequest);
    }
  }
  // The recovery flag outranks a held request.
  LockedUseLifecycle relocking = reached(Phase::privateSession);
  relocking.relock(true);
  EXPECT_EQ(lifecycleFault([&] { relocking.begin(earlierRequest); }), UseKind::localUnlockRequired);
}

TEST(LockedUseLifecycle, LocalInputNeedsALocalUnlockBeforeTheNextRemoteOne) {
  LockedUseLifecycle life = reached(Phase::privateSession);
  life.relock(true);
  life.relock(false);  // a later ordinary relock does not forgive the input
  EXPECT_TRUE(life.localRecoveryRequired());
  EXPECT_EQ(life.requestID(), lifecycleRequest);
  life.observedLocked();
  EXPECT_EQ(life.phase(), Phase::localUnlockRequired);
  EXPECT_FALSE(life.requestID());
  life.observedLocked();
  EXPECT_EQ(life.phase(), Phase::localUnlockRequired);
  EXPECT_EQ(lifecycleFault([&] { life.begin(earlierRequest); }), UseKind::localUnlockRequired);

  life.confirmLocalRecovery();
  EXPECT_EQ(life.phase(), Phase::locked);
  EXPECT_FALSE(life.localRecoveryRequired());
  EXPECT_NO_THROW(life.begin(earlierRequest));

  // Local input before the screen was ever unlocked counts the same.
  LockedUseLifecycle early = reached(Phase::awaitingAuthentication);
  early.relock(true);
  early.observedLocked();
  EXPECT_EQ(early.phase(), Phase::localUnlockRequired);
}

TEST(LockedUseLifecycle, ExpiredWhenTheGuardOrTheMediaFallSilent) {
  // Curtain up at t = 100; unlocked (where the row says so) at t = 102.
  struct Case {
    const char* name;
    Phase phase;
    std::vector<std::pair<const char*, double>> beats;  // "guard" or "media" at a time
    double now;
    bool expired;
  };
  const Case cases[] = {
      // Unlocking: media due 10 s after the curtain, guard silent for 5 s.
      {"unlocking, guard fresh, before media deadline",
       Phase::unlocking,
       {{"guard", 104}, {"guard", 108}},
       109.99,
       false},
      {"unlocking, no media 10 s after protection",
       Phase::unlocking,
       {{"guard", 104}, {"guard", 108}},
       110,
       true},
      {"unlocking, guard silent 5 s", Phase::unlocking, {}, 105, true},
      {"unlocking, guard silent just under 5 s", Phase::unlocking, {}, 104.99, false},
      {"unlocking, media heartbeat extends by 5 s",
       Phase::unlocking,
       {{"media", 109}, {"guard", 112}},
       113.99,
       false},
      {"unlocking, at the extended deadline",
       Phase::unlocking,
       {{"media", 109}, {"guard", 112}},
       114,
       true},
      // Private session: media due 25 s after the unlock, then every 5 s.
      {"private, no media for 24.9 s",
       Phase::privateSession,
       {{"guard", 106},
        {"guard", 110},
        {"guard", 114},
        {"guard", 118},
        {"guard", 122},
        {"guard", 126}},
       126.9,
       false},
      {"private, no media at 25 s",
       Phase::privateSession,
       {{"guard", 106},
        {"guard", 110},
        {"guard", 114},
        {"guard", 118},
        {"guard", 122},
        {"guard", 126}},
       127,
       true},
      {"private, media every 4 s",
       Phase::privateSession,
       {{"media", 126}, {"guard", 126}, {"media", 130}, {"guard", 132}},
       134.9,
       false},
      {"private, at 5 s after the last media",
       Phase::privateSession,
       {{"media", 126}, {"guard", 126}, {"media", 130}, {"guard", 132}},
       135,
       true},
      {"private, guard silent despite media",
       Phase::privateSession,
       {{"media", 103}, {"media", 104}},
       105,
       true},
      {"private, guard at 103, media fresh",
       Phase::privateSession,
       {{"guard", 103}, {"media", 106}},
       107.9,
       false},
  };
  for (const auto& c : cases) {
    LockedUseLifecycle life = reached(c.phase);
    for (const auto& [who, at] : c.beats) {
      std::string_view(who) == "guard" ? life.protectorAlive(monotonicAt(at))
                                       : life.mediaAlive(monotonicAt(at));
    }
    EXPECT_EQ(life.expired(monotonicAt(c.now)), c.expired) << c.name;
  }

  // Outside unlocking and the private session nothing expires, whatever the
  // times.
  for (Phase phase : {Phase::locked, Phase::awaitingAuthentication, Phase::preparingProtection,
                      Phase::relocking, Phase::localUnlockRequired}) {
    LockedUseLifecycle life = reached(phase);
    EXPECT_FALSE(life.expired(monotonicAt(1e9))) << rawValue(phase);
  }
}

TEST(LockedUseLifecycle, HeartbeatsAreRecordedInAnyPhase) {
  LockedUseLifecycle life;
  life.mediaAlive(monotonicAt(50));
  life.protectorAlive(monotonicAt(50));
  EXPECT_EQ(life.phase(), Phase::locked);
  EXPECT_EQ(life.mediaHeartbeat(), monotonicAt(50));
  // An early media heartbeat does not outlive the deadline set by the step.
  life.begin(lifecycleRequest);
  life.authenticated(lifecycleRequest);
  life.screenProtected(lifecycleRequest, monotonicAt(100));
  life.protectorAlive(monotonicAt(108));
  EXPECT_FALSE(life.expired(monotonicAt(109.9)));
  EXPECT_TRUE(life.expired(monotonicAt(110)));
}

}  // namespace
}  // namespace hx
