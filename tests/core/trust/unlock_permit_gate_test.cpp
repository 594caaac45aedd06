#include "core/trust/unlock_permit_gate.h"

#include <gtest/gtest.h>

#include "core/protocol/locked_use_fault.h"
#include "core/trust/crypto.h"

namespace hx {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t testUser = 501;
constexpr std::uint32_t loginSession = 100017;
constexpr MonotonicTime begunAt = monotonicAt(1000), verifiedAt = monotonicAt(1001),
                        armedAt = monotonicAt(1002);  // permit void from 1012

const crypto::P256PrivateKey& gateDeviceKey() {
  static const crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
  return key;
}

UnlockBinding gateBinding() {
  return {.hostID = "host",
          .deviceID = "phone",
          .userID = testUser,
          .loginSessionID = loginSession,
          .connectionID = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
          .requestID = *Uuid::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0")};
}

// Where the authority stands when the login window asks.
enum class State {
  idle,
  challenged,
  authorized,  // proof verified, permit not armed
  armed,
  used,         // the permit was consumed once already
  latched,      // armed, then local input
  recovered,    // armed, then local input, then a local unlock
  sessionSeen,  // armed; session 42 already asked once and was refused
};

UnlockAuthority authorityIn(State state, UnlockPermitGate& gate) {
  UnlockAuthority authority({{"phone", gateDeviceKey().publicKey()}});
  if (state == State::idle) return authority;
  const UnlockChallenge challenge =
      authority.begin(gateBinding(), begunAt, WallTime::fromReferenceSeconds(7e8));
  if (state == State::challenged) return authority;
  authority.verify({challenge, gateDeviceKey().sign(challenge.signingData())}, gateBinding(),
                   verifiedAt);
  if (state == State::authorized) return authority;
  authority.arm(true, armedAt);
  switch (state) {
    case State::used:
      EXPECT_TRUE(authority.consume(testUser, loginSession, armedAt + 1s));
      break;
    case State::latched:
      authority.localInput();
      break;
    case State::recovered:
      authority.localInput();
      authority.confirmLocalRecovery();
      break;
    case State::sessionSeen:
      // Passes the service's checks, refused by the authority (other login
      // session).
      gate.guardAlive(77, armedAt);
      gate.hostAlive(armedAt);
      EXPECT_FALSE(gate.consumePermit(authority, {testUser, 1, 42}, testUser, armedAt + 1s));
      break;
    default:
      break;
  }
  return authority;
}

TEST(UnlockPermitGate, GrantsOnlyWhenEveryRuleHolds) {
  struct Row {
    const char* rule;
    State state;
    UnlockPermitRequest request{testUser, loginSession, 42};
    std::optional<std::uint32_t> console = testUser;
    MonotonicTime now = monotonicAt(1005);
    std::optional<MonotonicTime> guardSeen = monotonicAt(1004);  // absent: no guard has reported
    MonotonicTime hostSeen = monotonicAt(1004);
    bool granted = false;
  };
  const Row rows[] = {
      {.rule = "everything holds", .state = State::armed, .granted = true},
      // Heartbeats: both under 2 s.
      {.rule = "guard seen 1.99 s ago",
       .state = State::armed,
       .guardSeen = monotonicAt(1003.01),
       .granted = true},
      {.rule = "guard seen 2 s ago", .state = State::armed, .guardSeen = monotonicAt(1003)},
      {.rule = "host seen 1.99 s ago",
       .state = State::armed,
       .hostSeen = monotonicAt(1003.01),
       .granted = true},
      {.rule = "host seen 2 s ago", .state = State::armed, .hostSeen = monotonicAt(1003)},
      {.rule = "no guard active", .state = State::armed, .guardSeen = std::nullopt},
      // Permit: armed at 1002, less than 10 s before.
      {.rule = "9.99 s after arming",
       .state = State::armed,
       .now = monotonicAt(1011.99),
       .guardSeen = monotonicAt(1011),
       .hostSeen = monotonicAt(1011),
       .granted = true},
      {.rule = "10 s after arming",
       .state = State::armed,
       .now = monotonicAt(1012),
       .guardSeen = monotonicAt(1011),
       .hostSeen = monotonicAt(1011)},
      {.rule = "verified, never armed", .state = State::authorized},
      {.rule = "challenge not answered", .state = State::challenged},
      {.rule = "nothing under way", .state = State::idle},
      // At most once.
      {.rule = "permit already used",
       .state = State::used,
       .request = {testUser, loginSession, 43}},
      // User and login session of the binding, and the console user.
      {.rule = "other login session",
       .state = State::armed,
       .request = {testUser, loginSession + 1, 42}},
      {.rule = "other user, at the console",
       .state = State::armed,
       .request = {testUser + 1, loginSession, 42},
       .console = testUser + 1},
      {.rule = "console user is someone else", .state = State::armed, .console = testUser + 1},
      {.rule = "no console user", .state = State::armed, .console = std::nullopt},
      // No local input since.
      {.rule = "local input after arming", .state = State::latched},
      {.rule = "local unlock after local input", .state = State::recovered},
      // A new authorization session only.
      {.rule = "session already asked", .state = State::sessionSeen},
      {.rule = "another new session",
       .state = State::sessionSeen,
       .request = {testUser, loginSession, 43},
       .granted = true},
      {.rule = "no session", .state = State::armed, .request = {testUser, loginSession, 0}},
  };
  for (const Row& row : rows) {
    UnlockPermitGate gate;
    UnlockAuthority authority = authorityIn(row.state, gate);
    if (row.guardSeen) {
      gate.guardAlive(77, *row.guardSeen);
    } else {
      gate.reset();
    }
    gate.hostAlive(row.hostSeen);
    const UnlockAuthority before = authority;

    EXPECT_EQ(gate.consumePermit(authority, row.request, row.console, row.now), row.granted)
        << row.rule;
    if (row.granted) {
      EXPECT_TRUE(authority.permitConsumed()) << row.rule;
      EXPECT_FALSE(authority.permitDeadline()) << row.rule;
      EXPECT_EQ(authority.authorized(), gateBinding()) << row.rule;
    } else {
      EXPECT_EQ(authority, before) << row.rule << ": a refusal changed the authority";
    }
  }
}

TEST(UnlockPermitGate, OneAnswerPerSessionAndOneYesPerArming) {
  UnlockPermitGate gate;
  UnlockAuthority authority = authorityIn(State::armed, gate);
  gate.guardAlive(77, monotonicAt(1004));
  gate.hostAlive(monotonicAt(1004));
  // A refusal by the liveness checks leaves the session for a later ask.
  EXPECT_FALSE(
      gate.consumePermit(authority, {testUser, loginSession, 5}, testUser, monotonicAt(1006.5)));
  gate.hostAlive(monotonicAt(1006));
  gate.guardAlive(77, monotonicAt(1006));
  EXPECT_TRUE(
      gate.consumePermit(authority, {testUser, loginSession, 5}, testUser, monotonicAt(1006.5)));
  EXPECT_FALSE(
      gate.consumePermit(authority, {testUser, loginSession, 5}, testUser, monotonicAt(1006.6)));
  EXPECT_FALSE(
      gate.consumePermit(authority, {testUser, loginSession, 6}, testUser, monotonicAt(1006.6)));

  // The permit can be armed once per authorization: used means stale.
  EXPECT_THROW(authority.arm(true, monotonicAt(1007)), LockedUseFault);

  // A reset makes old sessions new again but does not bring the permit back.
  gate.reset();
  EXPECT_FALSE(gate.guardPID());
  gate.guardAlive(78, monotonicAt(1007));
  EXPECT_FALSE(
      gate.consumePermit(authority, {testUser, loginSession, 5}, testUser, monotonicAt(1007.5)));
}

}  // namespace
}  // namespace hx
