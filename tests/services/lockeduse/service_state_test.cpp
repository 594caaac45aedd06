#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base/posix_file.h"
#include "tests/services/lockeduse/service_fixture.h"

namespace hx::test {
namespace {

using Operation = LockedUseServiceRequest::Operation;

class ServiceStateTest : public ::testing::Test, public LockedUseServiceFixture {
 protected:
  // An unlock armed at the current time, its guard heartbeating.
  UnlockBinding armed(HostEndpoint& endpoint, GuardEndpoint& curtain) {
    const auto b = authorize(endpoint);
    ok(curtain, heartbeat(b));
    ok(endpoint, arm());
    return b;
  }
  // Keeps the host and the guard of `b` alive, once a second, until `at`
  // seconds after now; the last signs are then up to a second old.
  void aliveFor(HostEndpoint& endpoint, GuardEndpoint& curtain, const UnlockBinding& b, double seconds) {
    const MonotonicTime end = loop.now() + std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(seconds));
    while (loop.now() < end) {
      ok(curtain, heartbeat(b));
      ok(endpoint, op(Operation::heartbeat));
      loop.advanceTo(std::min(end, loop.now() + std::chrono::seconds(1)));
    }
  }
  void writePolicy(const std::string& text) {
    createFolders(installer.stateDirectory(), 0700);
    replaceFile(policyPath(), bytes(text), 0600);
  }
};

TEST_F(ServiceStateTest, ThePermitGoesOnceToAFreshSessionOfTheBoundUser) {
  auto endpoint = host();
  auto curtain = guard();
  const auto b = armed(endpoint, curtain);
  PluginEndpoint plugin(*state);
  EXPECT_FALSE(plugin.consumePermit(user, loginSession, 0)) << "no authorization session";
  EXPECT_FALSE(plugin.consumePermit(user + 1, loginSession, 1)) << "another user";
  EXPECT_FALSE(plugin.consumePermit(user, loginSession + 1, 2)) << "another login session";
  EXPECT_FALSE(plugin.consumePermit(user, loginSession, 2)) << "the same authorization session twice";
  system.consoleUser = std::nullopt;
  EXPECT_FALSE(plugin.consumePermit(user, loginSession, 3)) << "nobody at the console";
  system.consoleUser = user;

  loop.advance(Seconds(2.0));
  EXPECT_FALSE(plugin.consumePermit(user, loginSession, 4)) << "heartbeats 2.0 s old";
  ok(curtain, heartbeat(b));
  EXPECT_FALSE(plugin.consumePermit(user, loginSession, 5)) << "the host 2.0 s silent";

  // Up to 9.9 s after arming, with fresh signs of life, it is granted once.
  aliveFor(endpoint, curtain, b, 7.9);
  EXPECT_TRUE(plugin.consumePermit(user, loginSession, 6));
  EXPECT_TRUE(ok(endpoint, op(Operation::status)).permitConsumed);
  EXPECT_FALSE(plugin.consumePermit(user, loginSession, 7)) << "used up";
}

TEST_F(ServiceStateTest, ThePermitLapsesTenSecondsAfterArming) {
  auto endpoint = host();
  auto curtain = guard();
  const auto b = armed(endpoint, curtain);
  aliveFor(endpoint, curtain, b, 10.0);
  ASSERT_TRUE(state->authority.authorized());
  PluginEndpoint plugin(*state);
  EXPECT_FALSE(plugin.consumePermit(user, loginSession, 1));
}

TEST_F(ServiceStateTest, AModuleRunningAsAUserAsksOnlyForItselfInItsOwnSession) {
  auto endpoint = host();
  auto curtain = guard();
  armed(endpoint, curtain);
  PluginEndpoint locker(*state, user, loginSession);
  EXPECT_FALSE(locker.consumePermit(user + 1, loginSession, 1)) << "for another user";
  // The session it names does not count; its own does.
  EXPECT_TRUE(locker.consumePermit(user, 7, 2));
}

TEST_F(ServiceStateTest, TheWatchdogRelocksWhenTheHostFallsSilent) {
  auto endpoint = host();
  auto curtain = guard();
  const auto b = authorize(endpoint);
  // Without a guard heartbeat the silence rule does not apply.
  loop.advance(Seconds(30));
  EXPECT_TRUE(state->authority.authorized());
  EXPECT_EQ(system.lockCalls, 0);

  ok(endpoint, op(Operation::heartbeat));
  const MonotonicTime lastHostSign = loop.now();
  for (int second = 0; second < 4; ++second) {
    ok(curtain, heartbeat(b));
    loop.advance(Seconds(1));
  }
  ok(curtain, heartbeat(b));
  EXPECT_TRUE(state->authority.authorized()) << "4 s of silence";
  loop.advanceTo(lastHostSign + std::chrono::seconds(5));
  EXPECT_FALSE(state->authority.authorized());
  EXPECT_TRUE(state->authority.requiresLocalUnlock());
  EXPECT_EQ(system.lockCalls, 1);
  EXPECT_EQ(policyFile()["blocked"], true);
}

TEST_F(ServiceStateTest, TheWatchdogRelocksWhenTheGuardFallsSilent) {
  auto endpoint = host();
  auto curtain = guard();
  const auto b = authorize(endpoint);
  ok(curtain, heartbeat(b));
  for (int second = 0; second < 5; ++second) {
    ok(endpoint, op(Operation::heartbeat));
    loop.advance(Seconds(1));
  }
  EXPECT_TRUE(state->authority.requiresLocalUnlock());
  EXPECT_EQ(system.lockCalls, 1);
}

TEST_F(ServiceStateTest, ThePolicyFileAsItIsRead) {
  const std::string key = encodeJson(device.publicKey());
  struct Case {
    const char* name;
    std::string text;
    bool keysKept;
    bool blocked;
    std::optional<std::uint32_t> owner;
  };
  const Case cases[] = {
      {"complete", R"({"owner":1000,"approved":{"phone":)" + key + R"(},"registered":{"phone":)" + key +
                       R"(},"blocked":false})",
       true, false, 1000},
      {"without owner", R"({"approved":{"phone":)" + key + R"(},"registered":{"phone":)" + key + R"(},"blocked":false})",
       true, false, std::nullopt},
      {"blocked", R"({"approved":{},"registered":{"phone":)" + key + R"(},"blocked":true})", true, true, std::nullopt},
      {"without blocked", R"({"owner":1000,"approved":{},"registered":{"phone":)" + key + R"(}})", false, false,
       std::nullopt},
      {"not JSON", "{", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    writePolicy(c.text);
    start();
    auto endpoint = host();
    const auto reply = ok(endpoint, op(Operation::status));
    EXPECT_EQ(reply.registeredKeys.contains("phone"), c.keysKept) << c.name;
    EXPECT_EQ(reply.requiresLocalUnlock, c.blocked) << c.name;
    EXPECT_EQ(state->owner, c.owner) << c.name;
  }
  writePolicy(R"({"owner":1000,"approved":{"phone":)" + key + R"(},"registered":{"phone":)" + key +
              R"(},"blocked":false})");
  start();
  auto endpoint = host();
  EXPECT_EQ(ok(endpoint, op(Operation::status)).authorizedDevices.at("phone"), device.publicKey());
  struct stat st{};
  ok(endpoint, op(Operation::localRecovery));
  ASSERT_EQ(stat(policyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(policyFile(), parseJson(R"({"owner":1000,"approved":{"phone":)" + key + R"(},"registered":{"phone":)" +
                                    key + R"(},"blocked":false})"));

  // What a save cut short by a crash left beside it goes at the next start.
  const auto leftover = installer.stateDirectory() / "devices.json.tmp-Ab12Cd";
  std::ofstream(leftover) << "{";
  start();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(state->owner, 1000u);
}

TEST_F(ServiceStateTest, ARelockThatCouldNotBeSavedLandsOnceTheFolderIsFixed) {
  auto endpoint = host();
  auto curtain = guard();
  const auto b = authorize(endpoint);
  ok(curtain, heartbeat(b));
  const auto parent = installer.stateDirectory().parent_path();
  std::filesystem::permissions(parent, std::filesystem::perms(0770));
  ok(curtain, withBinding(Operation::localInput, b));
  EXPECT_TRUE(state->policyUnsaved());
  EXPECT_EQ(policyFile()["blocked"], false);
  loop.advance(Seconds(3));
  EXPECT_EQ(policyFile()["blocked"], false) << "still refused";

  std::filesystem::permissions(parent, std::filesystem::perms(0700));
  loop.advance(Seconds(1));
  EXPECT_FALSE(state->policyUnsaved());
  EXPECT_EQ(policyFile()["blocked"], true);
  start();
  EXPECT_TRUE(state->authority.requiresLocalUnlock()) << "a restart keeps the latch";
}

TEST_F(ServiceStateTest, AStateFolderThatIsNotTheOwnersAloneIsRefused) {
  const std::string text = "The lock service's storage folder has the wrong owner or permissions.";
  const auto folder = installer.stateDirectory();
  const auto parent = folder.parent_path();
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"group-writable", false, [&] { std::filesystem::permissions(folder, std::filesystem::perms(0770)); }},
      {"world-writable parent", false, [&] { std::filesystem::permissions(parent, std::filesystem::perms(0703)); }},
      {"a link", false,
       [&] {
         std::filesystem::rename(folder, temp / "elsewhere");
         std::filesystem::create_directory_symlink(temp / "elsewhere", folder);
       }},
      {"another owner", true, [&] { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); }},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    std::filesystem::remove_all(parent);
    std::filesystem::remove_all(temp / "elsewhere");
    auto endpoint = host();
    ok(endpoint, keyRequest(Operation::registerKey, c.name));
    struct stat st{};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "made for the owner alone";
    c.damage();
    const std::string later = std::string(c.name) + " later";
    EXPECT_EQ(failure(endpoint, keyRequest(Operation::registerKey, later)), text) << c.name;
    EXPECT_TRUE(state->keys.contains(later)) << "earlier steps stay";
  }
}

}  // namespace
}  // namespace hx::test
