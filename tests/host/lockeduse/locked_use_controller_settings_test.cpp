// The user's side of the controller: switching remote unlock on and off,
// approving devices, restoring after a local unlock was demanded, and what
// the host model asks of it.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "core/base/posix_file.h"
#include "tests/host/lockeduse/locked_use_controller_fixture.h"

namespace hx {
namespace {

using Purpose = lockeduse::UserPresence::Purpose;
using test::LockedUseControllerAccess;
using test::RecordingWire;

// What a stand-in guard's non-blocking input holds so far.
std::string guardInputSoFar(int fd) {
  char chunk[256];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(LockedUseControllerTest, SwitchingOnEnablesTheUnitThenInstallsButLeavesStartAtLoginAlone) {
  registration.enabled.clear();
  startService();
  makeController();
  EXPECT_EQ(controller->published().reason, "Turn on here, then approve each device.");
  run(controller->setEnabled(true));
  EXPECT_EQ(launchAgent.current, LoginItemStatus::absent);
  EXPECT_EQ(launchAgent.registrations, 0);
  EXPECT_EQ(registration.changes, std::vector<std::string>{"enable org.halvix.app.locked-use.service"});
  EXPECT_EQ(service->nextLine(), "request install");
  EXPECT_TRUE(controller->published().enabled);
  EXPECT_EQ(controller->published().reason, "On. Approved devices only.");
  EXPECT_FALSE(controller->published().busy);
}

TEST_F(LockedUseControllerTest, SwitchingOnFailsBeforeAnyRegistration) {
  struct Case {
    const char* what;
    std::function<void(LockedUseControllerTest&)> arrange;
    std::string reason;
    std::vector<std::string> changes;
  };
  const Case cases[] = {
      {"an uncertified system", [](auto& t) { t.system.certified = false; }, "This computer doesn't support remote unlock yet.", {}},
      {"a copy that is not installed", [](auto& t) { t.installed = false; },
       "Install Halvix from its package and run the installed Halvix Host.", {}},
      {"no screen to record", [](auto& t) { t.permissions.screen = false; },
       "Install Halvix from its package and run the installed Halvix Host.", {}},
      {"no input to inject", [](auto& t) { t.permissions.input = false; },
       "Install Halvix from its package and run the installed Halvix Host.", {}},
      {"an administrator who does not approve", [](auto& t) { t.registration.enableLeavesDisabled = true; },
       "Ask an administrator to enable the lock service.", {"enable org.halvix.app.locked-use.service"}},
      {"a Wayland desktop", [](auto& t) { t.desktopRefusal = std::string(LockedUseController::waylandText); },
       std::string(LockedUseController::waylandText), {}},
      {"systemd's own failure", [](auto& t) { t.registration.refusal = "Unit file org.halvix.app.locked-use.service does not exist."; },
       "Unit file org.halvix.app.locked-use.service does not exist.", {"enable org.halvix.app.locked-use.service"}},
  };
  startService();
  for (const auto& c : cases) {
    registration = {};
    system = {};
    installed = true;
    permissions = {};
    launchAgent = {};
    desktopRefusal.reset();
    c.arrange(*this);
    makeController();
    run(controller->setEnabled(true));
    EXPECT_EQ(controller->published().reason, c.reason) << c.what;
    EXPECT_EQ(registration.changes, c.changes) << c.what;
    EXPECT_FALSE(controller->published().enabled) << c.what;
    EXPECT_FALSE(controller->published().busy) << c.what;
  }
}

TEST_F(LockedUseControllerTest, ASecondSwitchWhileTheFirstRunsChangesNothing) {
  Json script = Json::object();
  script["uninstall"] = Json::array({respond(LockedUseServiceReply{}, true)});
  startService(script);
  makeController();
  auto first = start(controller->setEnabled(false));
  expectRequest("uninstall");
  EXPECT_TRUE(controller->published().busy);
  const auto before = controller->published();
  const int changesBefore = changes;
  run(controller->setEnabled(true));
  EXPECT_EQ(controller->published(), before);
  EXPECT_EQ(changes, changesBefore);

  service->tell("release");
  ASSERT_TRUE(loop.runUntil([&] { return *first; }));
  EXPECT_EQ(registration.changes, std::vector<std::string>{"disable org.halvix.app.locked-use.service"});
  EXPECT_FALSE(controller->published().enabled);
  EXPECT_FALSE(controller->published().busy);
  EXPECT_EQ(controller->published().reason, "Remote unlock is off.");
}

TEST_F(LockedUseControllerTest, SwitchingOffWhileAGuardRunsRelocksAndKeepsTheUnit) {
  startService();
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  const Uuid request = Uuid::random();
  send(a, prepare(request));
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  LockedUseControllerAccess::guardStarted(*controller, pipe[1]);

  run(controller->setEnabled(false));
  EXPECT_EQ(controller->published().reason, "Try again in a moment.");
  EXPECT_EQ(phase(), LockedUsePhase::relocking);
  EXPECT_TRUE(registration.changes.empty());
  EXPECT_TRUE(controller->isProtecting());
  // The guard was told to stop.
  std::string input;
  ASSERT_TRUE(loop.runUntil([&] { return !(input += guardInputSoFar(pipe[0])).empty(); }));
  EXPECT_EQ(input, "{\"action\":\"stop\"}\n");
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST_F(LockedUseControllerTest, ARelockStopsTheGuardOnlyOnceTheServiceLetGoOfTheUnlock) {
  // A guard ending before the service took the cancel reads to the service
  // as one killed while protecting: remote unlock would be blocked.
  struct Case {
    const char* what;
    std::function<void(LockedUseControllerTest&)> endCancel;
  };
  const Case cases[] = {
      {"answered", [](LockedUseControllerTest& t) { t.service->tell("release"); }},
      {"timed out", [](LockedUseControllerTest& t) { t.loop.advance(Seconds(5)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json script = Json::object();
    script["cancel"] = Json::array({respond(onState(), true)});
    startService(script);
    makeController();
    auto a = std::make_shared<RecordingWire>("A");
    send(a, prepare(Uuid::random()));
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    LockedUseControllerAccess::guardStarted(*controller, pipe[1]);

    controller->relock(false);
    expectRequest("cancel");
    loop.runUntilIdle();
    EXPECT_EQ(guardInputSoFar(pipe[0]), "");
    EXPECT_EQ(phase(), LockedUsePhase::relocking);

    c.endCancel(*this);
    std::string input;
    ASSERT_TRUE(loop.runUntil([&] { return !(input += guardInputSoFar(pipe[0])).empty(); }));
    EXPECT_EQ(input, "{\"action\":\"stop\"}\n");
    LockedUseControllerAccess::guardStopped(*controller);
    controller.reset();
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
}

TEST_F(LockedUseControllerTest, ApprovalNeedsAnUnlockedScreenAKeyAndTheUsersConfirmation) {
  Json script = Json::object();
  LockedUseServiceReply approved = onState();
  approved.authorizedDevices["B"] = key('b');
  script["approve"] = Json::array({respond(approved)});
  startService(script);
  makeController();
  struct Case {
    const char* what;
    DesktopLockState screen;
    std::string device;
    std::function<void(test::FakeUserPresence&)> answer;
    std::string reason;
    std::vector<Purpose> asked;
  };
  const Case cases[] = {
      {"locked", DesktopLockState::locked, "B", nullptr, "Unlock the computer first.", {}},
      {"unknown", DesktopLockState::unknown, "B", nullptr, "Unlock the computer first.", {}},
      {"no key", DesktopLockState::unlocked, "C", nullptr, "Connect once from the device first.", {}},
      {"refused", DesktopLockState::unlocked, "B", [](auto& p) { p.answer = false; }, "Unlock not allowed.",
       {Purpose::approveDevice}},
      {"no agent", DesktopLockState::unlocked, "B", [](auto& p) { p.failure = "No authentication agent found."; },
       "No authentication agent found.", {Purpose::approveDevice}},
  };
  for (const auto& c : cases) {
    presence = {};
    if (c.answer) c.answer(presence);
    system.state = c.screen;
    run(controller->approve(c.device, true));
    EXPECT_EQ(controller->published().reason, c.reason) << c.what;
    EXPECT_EQ(presence.asked, c.asked) << c.what;
    EXPECT_EQ(controller->published().approved.count(c.device), 0u) << c.what;
  }

  presence = {};
  run(controller->approve("B", true));
  EXPECT_EQ(presence.asked, std::vector<Purpose>{Purpose::approveDevice});
  EXPECT_EQ(controller->published().approved.at("B"), key('b'));
}

TEST_F(LockedUseControllerTest, ADemandedLocalUnlockHoldsUntilRestored) {
  Json script = Json::object();
  LockedUseServiceReply demanding = onState();
  demanding.requiresLocalUnlock = true;
  script["status"] = Json::array({respond(demanding)});
  script["localRecovery"] = Json::array({respond(onState())});
  startService(script);
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  EXPECT_EQ(phase(), LockedUsePhase::localUnlockRequired);
  EXPECT_FALSE(controller->published().lifecycle.requestID());
  send(a, LockedUseMessage::Query{});
  EXPECT_EQ(a->last<LockedUseMessage::Status>()->status.phase, LockedUsePhase::localUnlockRequired);
  send(a, prepare(Uuid::random()));
  ASSERT_TRUE(a->lastError());
  EXPECT_EQ(a->lastError()->message, "Unlock the computer first.");

  // Only at the unlocked computer, with the user's confirmation.
  run(controller->restoreRemoteUnlock());
  EXPECT_EQ(controller->published().reason, "Unlock the computer first.");
  system.state = DesktopLockState::unlocked;
  presence.answer = false;
  run(controller->restoreRemoteUnlock());
  EXPECT_EQ(controller->published().reason, "Unlock not allowed.");
  EXPECT_EQ(phase(), LockedUsePhase::localUnlockRequired);
  presence.answer = true;
  run(controller->restoreRemoteUnlock());
  expectRequest("localRecovery");
  EXPECT_EQ(presence.asked, (std::vector<Purpose>{Purpose::restoreRemoteUnlock, Purpose::restoreRemoteUnlock}));
  EXPECT_EQ(phase(), LockedUsePhase::locked);
  EXPECT_FALSE(controller->published().lifecycle.localRecoveryRequired());
  send(a, LockedUseMessage::Query{});
  EXPECT_EQ(a->last<LockedUseMessage::Status>()->status.phase, LockedUsePhase::locked);
}

TEST_F(LockedUseControllerTest, OneDesktopSessionClaimsEachUnlock) {
  Json script = Json::object();
  script["verify"] = Json::array({respond(onState())});
  startService(script);
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  auto again = std::make_shared<RecordingWire>("A");
  for (int round = 0; round < 2; ++round) {
    const Uuid request = Uuid::random();
    send(a, prepare(request));
    EXPECT_FALSE(controller->claimDesktop(a->id(), "A")) << "not before the unlock";
    send(a, proofFor(bindingFor(*a, request)));
    ASSERT_EQ(phase(), LockedUsePhase::preparingProtection);
    LockedUseControllerAccess::unlocked(*controller, loop.now());
    EXPECT_FALSE(controller->claimDesktop(again->id(), "A")) << "another wire of the same device";
    EXPECT_FALSE(controller->claimDesktop(a->id(), "B"));
    EXPECT_TRUE(controller->claimDesktop(a->id(), "A")) << round;
    EXPECT_FALSE(controller->claimDesktop(a->id(), "A")) << "only once";
    // A closed wire does not end an unlock that is already active.
    controller->connectionClosed(a->id());
    EXPECT_EQ(phase(), LockedUsePhase::privateSession);
    controller->relock(false);
    EXPECT_EQ(phase(), LockedUsePhase::locked);
  }
}

TEST_F(LockedUseControllerTest, ALostServiceStopsAGuardedSessionAndOtherwiseOnlyClearsEnabled) {
  startService();
  makeController();
  service->tell("hangup");
  ASSERT_TRUE(loop.runUntil([&] { return !controller->published().enabled; }));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(phase(), LockedUsePhase::locked);

  // Connected again, with an unlock under the guard.
  run(controller->refresh());
  ASSERT_TRUE(controller->published().enabled);
  auto a = std::make_shared<RecordingWire>("A");
  send(a, prepare(Uuid::random()));
  LockedUseControllerAccess::guardStarted(*controller, -1);
  service->tell("hangup");
  ASSERT_TRUE(loop.runUntil([&] { return !controller->published().enabled; }));
  EXPECT_EQ(calls, std::vector<std::string>{"stop desktop"});
  EXPECT_EQ(phase(), LockedUsePhase::relocking);
  LockedUseControllerAccess::guardStopped(*controller);
}

TEST_F(LockedUseControllerTest, RevokingADeviceEndsOnlyItsOwnUnlock) {
  startService();
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  send(a, prepare(Uuid::random()));
  controller->revoke("B");
  EXPECT_EQ(controller->published().registered.count("B"), 0u);
  EXPECT_EQ(phase(), LockedUsePhase::awaitingAuthentication);
  expectRequest("revoke");
  controller->revoke("A");
  EXPECT_EQ(phase(), LockedUsePhase::locked);
  EXPECT_TRUE(controller->published().approved.empty());
  expectRequest("cancel");
}

// The whole road with the guard session wired in: a scripted guard (a shell
// program) that says it is ready and answers heartbeats, and a service that
// reports the permit used once the screen is unlocked.
TEST_F(LockedUseControllerTest, AVerifiedUnlockRunsThroughTheGuardToTheDesktopSession) {
  Json script = Json::object();
  script["verify"] = Json::array({respond(onState())});
  script["arm"] = Json::array({respond(onState())});
  LockedUseServiceReply consumed = onState();
  consumed.permitConsumed = true;
  script["heartbeat"] = Json::array({respond(consumed)});
  startService(script);
  const auto guard = temp / "guard.sh";
  {
    std::ofstream out(guard);
    out << "#!/bin/sh\n"
        << "IFS= read -r config\n"
        << "printf '%s\\n' '{\"event\":\"ready\",\"windows\":[7]}'\n"
        << "while IFS= read -r line; do\n"
        << "  printf '%s\\n' \"$line\" >> " << (temp / "commands").string() << "\n"
        << "  case \"$line\" in *heartbeat*) printf '%s\\n' '{\"event\":\"alive\",\"windows\":[7]}';; esac\n"
        << "done\n";
  }
  ::chmod(guard.c_str(), 0755);
  auto env = environment();
  env.guard = PrivacyGuardSession::Environment{.program = guard, .display = ":99", .system = &system, .restoreInput = [] {}};
  controller = std::make_unique<LockedUseController>(loop, env);
  controller->onStopDesktop = [this] { calls.push_back("stop desktop"); };
  ASSERT_TRUE(loop.runUntil([&] { return controller->published().enabled; }));

  auto a = std::make_shared<RecordingWire>("A");
  const Uuid request = Uuid::random();
  send(a, prepare(request));
  send(a, proofFor(bindingFor(*a, request)));
  ASSERT_TRUE(controller->isProtecting());
  ASSERT_TRUE(loop.runUntil([&] { return phase() == LockedUsePhase::unlocking; }));
  EXPECT_TRUE(a->last<LockedUseMessage::Status>()) << "the device hears that the permit is armed";

  // The locker let the user in; the next ticks see the permit used.
  system.state = DesktopLockState::unlocked;
  for (int second = 0; second < 5 && phase() != LockedUsePhase::privateSession; ++second) {
    loop.advance(Seconds(1));
    loop.runUntil([&] { return phase() == LockedUsePhase::privateSession; }, Seconds(2));
  }
  ASSERT_EQ(phase(), LockedUsePhase::privateSession);
  ASSERT_TRUE(a->last<LockedUseMessage::Result>());
  EXPECT_EQ(*a->last<LockedUseMessage::Result>(), (LockedUseMessage::Result{request, true, std::nullopt}));
  EXPECT_EQ(calls, std::vector<std::string>{"desktop"});
  EXPECT_TRUE(controller->claimDesktop(a->id(), "A"));
  EXPECT_FALSE(controller->claimDesktop(a->id(), "A"));

  controller->relock(false);
  EXPECT_EQ(phase(), LockedUsePhase::relocking) << "until the guard has stopped and the screen is locked";
  ASSERT_TRUE(loop.runUntil([&] {
    std::ifstream in(temp / "commands");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("\"stop\"") != std::string::npos;
  }));
}

}  // namespace
}  // namespace hx
