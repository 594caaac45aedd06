#include <gtest/gtest.h>

#include "platform/lockeduse/peer_requirement.h"
#include "tests/services/lockeduse/service_fixture.h"

namespace hx::test {
namespace {

using Operation = LockedUseServiceRequest::Operation;

constexpr std::string_view deniedText = "Unlock not allowed.";
constexpr std::string_view staleText = "Session expired. Connect again.";
constexpr std::string_view busyText = "Another unlock is in progress.";
constexpr std::string_view invalidKeyText = "Invalid key. Register again.";
constexpr std::string_view stillLockedText = "The computer stays locked.";

// A status request padded with blanks to exactly `size` bytes.
Bytes paddedStatus(std::size_t size) {
  std::string text = R"({"operation":"status"})";
  text.resize(size, ' ');
  return Bytes(text.begin(), text.end());
}

class ServiceEndpoints : public ::testing::Test, public LockedUseServiceFixture {};

TEST_F(ServiceEndpoints, RequestSizesTheHostAndTheGuardAccept) {
  auto endpoint = host();
  EXPECT_TRUE(endpoint.handle(paddedStatus(65536)).ok());
  EXPECT_EQ(endpoint.handle(paddedStatus(65537)).errorText, deniedText);

  // The guard's bound is one byte lower, even inside an authorized unlock.
  const auto b = authorize(endpoint);
  auto curtain = guard();
  std::string heartbeatText = encodeJson(heartbeat(b));
  heartbeatText.resize(65535, ' ');
  EXPECT_TRUE(curtain.handle(bytes(heartbeatText)).ok());
  heartbeatText.push_back(' ');
  EXPECT_EQ(curtain.handle(bytes(heartbeatText)).errorText, staleText);
  EXPECT_EQ(endpoint.handle(bytes("{\"operation\":")).errorText.rfind("malformed JSON", 0), 0u);
}

TEST_F(ServiceEndpoints, OnlyTheConsoleUsersHostAndOnlyTheOwnersIsServed) {
  struct Case {
    const char* name;
    std::optional<uid_t> console;
    std::uint32_t caller;
    std::optional<std::uint32_t> owner;
  };
  const Case cases[] = {
      {"nobody at the console", std::nullopt, user, std::nullopt},
      {"root at the console", 0, 0, std::nullopt},
      {"another caller", user, user + 1, std::nullopt},
      {"another owner", user, user, user + 1},
  };
  for (const auto& c : cases) {
    system.consoleUser = c.console;
    state->owner = c.owner;
    auto endpoint = host(c.caller);
    for (const auto operation : {Operation::status, Operation::registerKey, Operation::localRecovery}) {
      EXPECT_EQ(failure(endpoint, keyRequest(operation)), deniedText) << c.name << " " << rawValue(operation);
    }
  }
  system.consoleUser = user;
  state->owner = user;
  auto endpoint = host();
  EXPECT_TRUE(send(endpoint, op(Operation::status)).ok());
}

TEST_F(ServiceEndpoints, KeysAreRegisteredOnceAndANewKeyDropsTheApproval) {
  auto endpoint = host();
  auto reply = ok(endpoint, keyRequest(Operation::registerKey));
  EXPECT_EQ(reply.registeredKeys.at("phone"), device.publicKey());
  EXPECT_TRUE(reply.authorizedDevices.empty());
  ASSERT_TRUE(std::filesystem::exists(policyPath()));

  // The same key again changes nothing, not even the file.
  std::filesystem::remove(policyPath());
  ok(endpoint, keyRequest(Operation::registerKey));
  EXPECT_FALSE(std::filesystem::exists(policyPath()));

  reply = ok(endpoint, keyRequest(Operation::approve));
  EXPECT_EQ(reply.authorizedDevices.at("phone"), device.publicKey());
  EXPECT_EQ(policyFile()["owner"], user);

  const auto other = crypto::P256PrivateKey::generate();
  EXPECT_EQ(failure(endpoint, keyRequest(Operation::approve, "phone", other.publicKey())), invalidKeyText);
  EXPECT_EQ(failure(endpoint, keyRequest(Operation::approve, "tablet")), invalidKeyText);
  reply = ok(endpoint, keyRequest(Operation::registerKey, "phone", other.publicKey()));
  EXPECT_FALSE(reply.authorizedDevices.contains("phone"));
  EXPECT_EQ(reply.registeredKeys.at("phone"), other.publicKey());
  EXPECT_EQ(policyFile()["approved"], Json::object());

  // Keys that cannot be approved are refused before anything is stored.
  EXPECT_EQ(failure(endpoint, keyRequest(Operation::registerKey, "tablet", Bytes(65, 4))), invalidKeyText);
  EXPECT_EQ(failure(endpoint, keyRequest(Operation::registerKey, std::string(129, 'd'))), invalidKeyText);
  ok(endpoint, keyRequest(Operation::registerKey, std::string(128, 'd')));
  auto bare = op(Operation::registerKey);
  bare.deviceID = "tablet";
  EXPECT_EQ(failure(endpoint, bare), invalidKeyText);

  EXPECT_EQ(failure(endpoint, op(Operation::revoke)), deniedText);
  auto revoke = op(Operation::revoke);
  revoke.deviceID = "phone";
  reply = ok(endpoint, revoke);
  EXPECT_FALSE(reply.registeredKeys.contains("phone"));
}

TEST_F(ServiceEndpoints, AChallengeNeedsTheInstalledCertifiedConsoleUserAndASession) {
  auto endpoint = host();
  ok(endpoint, keyRequest(Operation::registerKey));
  ok(endpoint, keyRequest(Operation::approve));
  EXPECT_EQ(failure(endpoint, withBinding(Operation::challenge, binding(user, 0))), deniedText);
  EXPECT_EQ(failure(endpoint, withBinding(Operation::challenge, binding(user + 1))), deniedText);
  EXPECT_EQ(failure(endpoint, op(Operation::challenge)), deniedText);
  system.certified = false;
  EXPECT_EQ(failure(endpoint, withBinding(Operation::challenge, binding())), deniedText);
  system.certified = true;
  installer.installed = false;
  EXPECT_EQ(failure(endpoint, withBinding(Operation::challenge, binding())), deniedText);
  EXPECT_FALSE(ok(endpoint, op(Operation::status)).enabled);
  installer.installed = true;
  EXPECT_TRUE(ok(endpoint, op(Operation::status)).enabled);
  const auto reply = ok(endpoint, withBinding(Operation::challenge, binding()));
  ASSERT_TRUE(reply.challenge);
  EXPECT_EQ(reply.challenge->expiresAt, loop.wallNow() + std::chrono::seconds(60));
}

TEST_F(ServiceEndpoints, ASecondConnectionCannotTakeOverTheUnlock) {
  auto first = host();
  auto second = host();
  ok(first, keyRequest(Operation::registerKey));
  ok(first, keyRequest(Operation::approve));
  const auto challenged = ok(first, withBinding(Operation::challenge, binding()));
  ASSERT_TRUE(challenged.challenge);
  EXPECT_EQ(failure(second, proof(*challenged.challenge)), staleText);
  EXPECT_EQ(failure(second, op(Operation::heartbeat)), staleText);
  ok(second, op(Operation::cancel));
  second.connectionClosed();
  ASSERT_TRUE(state->authority.pending()) << "another connection's cancel or end changes nothing";

  ok(first, proof(*challenged.challenge));
  auto curtain = guard();
  ok(curtain, heartbeat(challenged.challenge->binding));
  EXPECT_EQ(failure(second, arm()), stillLockedText);
  ok(first, arm());
}

TEST_F(ServiceEndpoints, ArmingNeedsTheActiveGuardHeardFromWithinTwoSeconds) {
  auto endpoint = host();
  const auto b = authorize(endpoint);
  EXPECT_EQ(failure(endpoint, arm()), stillLockedText) << "no guard yet";
  auto curtain = guard();
  EXPECT_EQ(failure(curtain, heartbeat(b, {})), stillLockedText);
  EXPECT_FALSE(state->gate.guardPID()) << "an empty curtain does not make the guard active";
  EXPECT_EQ(failure(endpoint, arm()), stillLockedText);

  ok(curtain, heartbeat(b));
  loop.advance(Seconds(2.0));
  EXPECT_EQ(failure(endpoint, arm()), stillLockedText);
  ok(curtain, heartbeat(b));
  EXPECT_EQ(failure(endpoint, arm(guardPID + 1)), stillLockedText);
  EXPECT_EQ(failure(endpoint, arm(std::nullopt)), stillLockedText);
  loop.advance(Seconds(1.9));
  ok(endpoint, arm());
  EXPECT_TRUE(state->authority.permitDeadline());
}

TEST_F(ServiceEndpoints, NothingEndsAnAuthorizedUnlockButItsOwnSteps) {
  auto endpoint = host();
  authorize(endpoint);
  EXPECT_EQ(failure(endpoint, op(Operation::uninstall)), busyText);
  EXPECT_EQ(failure(endpoint, op(Operation::localRecovery)), busyText);
  EXPECT_EQ(failure(endpoint, op(Operation::localInput)), deniedText);
  EXPECT_EQ(installer.uninstalls, 0);
  ASSERT_TRUE(state->authority.authorized());

  ok(endpoint, op(Operation::cancel));
  EXPECT_FALSE(state->authority.authorized());
  EXPECT_EQ(system.lockCalls, 1) << "ending an authorized unlock locks the screen";
  EXPECT_FALSE(ok(endpoint, op(Operation::uninstall)).enabled);
  EXPECT_EQ(installer.uninstalls, 1);
}

// The certification of the computer runs one unlock as a host of the console
// user before the computer is certified; it never recovers locally, and once
// the locker took the permit its cancel leaves the screen as the locker did.
TEST_F(ServiceEndpoints, TheCertificationProvesAnUncertifiedComputer) {
  system.certified = false;
  auto endpoint = host();
  ok(endpoint, keyRequest(Operation::registerKey));
  ok(endpoint, keyRequest(Operation::approve));
  EXPECT_EQ(failure(endpoint, withBinding(Operation::challenge, binding())), deniedText) << "a host must wait";

  HostEndpoint certification(*state, user, Uuid::random(), true);
  EXPECT_EQ(failure(certification, op(Operation::localRecovery)), deniedText);
  const auto b = authorize(certification);
  auto curtain = guard();
  ok(curtain, heartbeat(b));
  ok(certification, arm());
  EXPECT_TRUE(PluginEndpoint(*state, user, loginSession).consumePermit(user, loginSession, 1));
  ok(certification, op(Operation::cancel));
  curtain.connectionClosed();
  EXPECT_FALSE(state->authority.authorized());
  EXPECT_FALSE(state->authority.requiresLocalUnlock());
  EXPECT_EQ(system.lockCalls, 0) << "unlocked by the proof, and left so";

  // Before the permit is taken, its cancel ends the unlock as a host's does.
  authorize(certification);
  ok(certification, op(Operation::cancel));
  EXPECT_EQ(system.lockCalls, 1);
}

TEST_F(ServiceEndpoints, TheHostConnectionsEndCancelsItsUnlock) {
  auto endpoint = host();
  authorize(endpoint);
  endpoint.connectionClosed();
  EXPECT_FALSE(state->authority.authorized());
  EXPECT_FALSE(state->authority.requiresLocalUnlock());
  EXPECT_EQ(system.lockCalls, 1);
}

TEST_F(ServiceEndpoints, InstallChecksTheModuleWhereItLies) {
  auto endpoint = host();
  system.certified = false;
  EXPECT_EQ(failure(endpoint, op(Operation::install)), "This computer doesn't support remote unlock yet.");
  system.certified = true;
  // A module in a folder everyone may write to is not trusted.
  installer.installed = false;
  EXPECT_EQ(failure(endpoint, op(Operation::install)), deniedText);
  EXPECT_EQ(installer.installs, 0);
  if (geteuid() != 0) GTEST_SKIP() << "a module of root's needs root";
  // This test program lies where only root can change it, as a module would.
  module = std::filesystem::read_symlink("/proc/self/exe");
  if (lockeduse::installedChainFault(module, 0)) GTEST_SKIP() << "the test program is not in root's folders";
  start();
  auto again = host();
  EXPECT_TRUE(ok(again, op(Operation::install)).enabled);
  EXPECT_EQ(installer.installedModule, module);
  EXPECT_EQ(policyFile()["owner"], user);
}

TEST_F(ServiceEndpoints, GuardRequestsOutsideItsUnlockAreStale) {
  auto endpoint = host();
  auto curtain = guard();
  const auto early = binding();
  EXPECT_EQ(failure(curtain, heartbeat(early)), staleText) << "nothing authorized";
  const auto b = authorize(endpoint);
  EXPECT_EQ(failure(curtain, heartbeat(binding())), staleText) << "another binding";
  auto stranger = guard(user + 1);
  EXPECT_EQ(failure(stranger, heartbeat(b)), staleText);
  system.consoleUser = user + 1;
  EXPECT_EQ(failure(curtain, heartbeat(b)), staleText);
  system.consoleUser = user;
  EXPECT_EQ(failure(curtain, withBinding(Operation::status, b)), deniedText);
  EXPECT_EQ(failure(curtain, withBinding(Operation::arm, b)), deniedText);
  ok(curtain, heartbeat(b));
  EXPECT_EQ(state->gate.guardPID(), guardPID);
}

TEST_F(ServiceEndpoints, LocalInputOrTheGuardsEndLocksAndLatches) {
  for (const bool byReport : {true, false}) {
    start();
    system.lockCalls = 0;
    auto endpoint = host();
    ok(endpoint, op(Operation::localRecovery));
    const auto b = authorize(endpoint);
    auto curtain = guard();
    ok(curtain, heartbeat(b));
    guard(user, guardPID + 1).connectionClosed();
    ASSERT_TRUE(state->authority.authorized()) << "another guard's end changes nothing";
    if (byReport) {
      EXPECT_TRUE(ok(curtain, withBinding(Operation::localInput, b)).requiresLocalUnlock);
    } else {
      curtain.connectionClosed();
    }
    EXPECT_EQ(system.lockCalls, 1);
    EXPECT_FALSE(state->authority.authorized());
    EXPECT_FALSE(state->gate.guardPID());
    EXPECT_EQ(policyFile()["blocked"], true);
    EXPECT_EQ(failure(endpoint, withBinding(Operation::challenge, binding())), "Unlock the computer first.");
  }
}

}  // namespace
}  // namespace hx::test
