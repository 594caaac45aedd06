#include "host/lockeduse/privacy_guard_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/privacy_guard_lines.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_locked_use_system.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Phase = LockedUsePhase;

// The controller's side as plain fields: a real lifecycle, scripted service
// answers, and counts of what the session asked.
struct FakeController : PrivacyGuardSession::Controller {
  Uuid generation = Uuid::random();
  std::optional<UnlockBinding> pending;
  LockedUseLifecycle life;
  std::vector<std::string> reasons;
  int stops = 0;
  std::vector<bool> relocks;
  int lockedCalls = 0;
  int armedCalls = 0;
  int completions = 0;
  int edits = 0;
  std::vector<LockedUseServiceRequest> requests;
  bool permitConsumed = false;
  bool serviceHolds = false;
  std::optional<std::string> armError;
  PrivacyGuardSession* session = nullptr;

  Uuid operationGeneration() override { return generation; }
  std::optional<UnlockBinding> pendingBinding() override { return pending; }
  const LockedUseLifecycle& lifecycle() override { return life; }
  void editLifecycle(const std::function<void(LockedUseLifecycle&)>& edit) override {
    LockedUseLifecycle copy = life;
    edit(copy);
    life = copy;
    ++edits;
  }
  void setReason(std::string reason) override { reasons.push_back(std::move(reason)); }
  void stopDesktop() override { ++stops; }
  void relock(bool localInput) override {
    relocks.push_back(localInput);
    generation = Uuid::random();
    pending.reset();
    if (life.requestID()) life.relock(localInput);
    if (session) session->send(PrivacyGuardCommand::Action::stop);
  }
  bool serviceStillHoldsUnlock() override { return serviceHolds; }
  void locked() override { ++lockedCalls; }
  Task<LockedUseServiceReply> call(LockedUseServiceRequest request) override {
    requests.push_back(request);
    if (request.operation == LockedUseServiceRequest::Operation::arm && armError) {
      throw ConnectionFault::unavailable(*armError);
    }
    LockedUseServiceReply reply;
    reply.permitConsumed = permitConsumed;
    co_return reply;
  }
  void armed() override { ++armedCalls; }
  void completed() override {
    ++completions;
    pending.reset();
  }
};

// Scripted guards: shell programs that note their configuration and the
// commands they get in the test's folder.
class GuardControl : public ::testing::Test {
 protected:
  GuardControl() {
    binding.hostID = "host";
    binding.deviceID = "device";
    binding.requestID = Uuid::random();
    controller.pending = binding;
    controller.life.begin(binding.requestID);
    controller.life.authenticated(binding.requestID);
  }

  // A guard that says `first` after its configuration, then answers each
  // heartbeat with "alive" while `alive` holds; with `exitOnStop`, a stop
  // ends it at once, before it could say "locked". Past its input it waits as
  // the same process, so that ending the guard leaves nothing running.
  void script(const std::string& first, bool alive = true, bool exitAtOnce = false,
              bool exitOnStop = false) {
    const auto program = folder / "guard.sh";
    std::ofstream out(program);
    out << "#!/bin/sh\n"
        << "IFS= read -r config\n"
        << "printf '%s\\n' \"$config\" >> " << (folder / "configs").string() << "\n"
        << (first.empty() ? "" : "printf '%s\\n' '" + first + "'\n")
        << (exitAtOnce ? "exit 3\n" : "") << "while IFS= read -r line; do\n"
        << "  printf '%s\\n' \"$line\" >> " << (folder / "commands").string() << "\n"
        << (exitOnStop ? "  case \"$line\" in *stop*) exit 0;; esac\n" : "")
        << (alive ? "  case \"$line\" in *heartbeat*) printf '%s\\n' "
                    "'{\"event\":\"alive\",\"windows\":[7]}';; esac\n"
                  : "")
        << "done\n"
        << "exec sleep 30\n";
    out.close();
    ::chmod(program.c_str(), 0755);
    session = std::make_unique<PrivacyGuardSession>(
        loop,
        PrivacyGuardSession::Environment{.program = program,
                                         .display = ":99",
                                         .system = &system,
                                         .restoreInput = [this] { ++restores; }},
        controller);
    controller.session = session.get();
  }

  std::string file(const char* name) {
    std::ifstream in(folder / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<PrivacyGuardConfiguration> configs() {
    std::vector<PrivacyGuardConfiguration> out;
    std::istringstream lines(file("configs"));
    for (std::string line; std::getline(lines, line);)
      out.push_back(decodeJson<PrivacyGuardConfiguration>(line));
    return out;
  }
  void launched() {
    session->launch(binding);
    ASSERT_TRUE(loop.runUntil([&] { return configs().size() == 1; }));
  }
  // Up to the armed permit: the guard said "ready" and got "unlock".
  void armed() {
    script(R"({"event":"ready","windows":[7,8]})");
    launched();
    ASSERT_TRUE(
        loop.runUntil([&] { return file("commands").find("unlock") != std::string::npos; }));
  }
  // One second: the tick, the guard's "alive" answer to its heartbeat, and
  // the service's heartbeat.
  void second() {
    const int before = controller.edits;
    loop.advance(Seconds(1));
    if (controller.life.phase() == Phase::unlocking ||
        controller.life.phase() == Phase::privateSession) {
      ASSERT_TRUE(
          loop.runUntil([&] { return controller.edits > before || !controller.relocks.empty(); }));
    }
    loop.runUntilIdle();
  }
  // Seconds until the session is abandoned, at most `limit`.
  int secondsUntilRelock(int limit) {
    for (int s = 1; s <= limit; ++s) {
      second();
      if (!controller.relocks.empty()) return s;
    }
    return -1;
  }

  ManualEventLoop loop;
  test::TempFolder folder;
  test::FakeLockedUseSystem system;
  FakeController controller;
  UnlockBinding binding;
  int restores = 0;
  std::unique_ptr<PrivacyGuardSession> session;
};

TEST_F(GuardControl, ReadyArmsThePermitAndTellsTheGuardToUnlock) {
  armed();
  ASSERT_EQ(controller.requests.size(), 1u);
  EXPECT_EQ(controller.requests[0].operation, LockedUseServiceRequest::Operation::arm);
  EXPECT_GT(controller.requests[0].guardPID.value_or(0), 0);
  EXPECT_EQ(controller.life.phase(), Phase::unlocking);
  EXPECT_EQ(controller.armedCalls, 1);
  EXPECT_EQ(session->excludedWindows(), (std::vector<std::uint32_t>{7, 8}));
  const auto c = configs();
  EXPECT_EQ(c[0].binding, binding);
  EXPECT_EQ(c[0].hostPID, ::getpid());
  EXPECT_EQ(c[0].eventMarker, session->eventMarker());
}

TEST_F(GuardControl, AReadyWithoutWindowsRelocksWithoutArming) {
  script(R"({"event":"ready","windows":[]})");
  launched();
  ASSERT_TRUE(loop.runUntil([&] { return !controller.relocks.empty(); }));
  EXPECT_EQ(controller.relocks, std::vector<bool>{false});
  EXPECT_TRUE(controller.requests.empty());
}

TEST_F(GuardControl, AReadyForAnAbandonedAttemptRelocksWithoutArming) {
  script(R"({"event":"ready","windows":[7]})");
  session->launch(binding);
  controller.generation = Uuid::random();
  ASSERT_TRUE(loop.runUntil([&] { return !controller.relocks.empty(); }));
  EXPECT_EQ(controller.relocks, std::vector<bool>{false});
  EXPECT_TRUE(controller.requests.empty());
  EXPECT_EQ(controller.armedCalls, 0);
}

TEST_F(GuardControl, TheDeadlinesAre5Then10Then25ThenEach5Seconds) {
  // A guard that never reports: the host's own 5 s stall.
  script("", false);
  launched();
  for (int s = 1; s < 5; ++s) {
    loop.advance(Seconds(1));
    EXPECT_TRUE(controller.relocks.empty()) << s;
  }
  loop.advance(Seconds(1));
  EXPECT_EQ(controller.relocks, std::vector<bool>{false});
  EXPECT_EQ(controller.stops, 1);
}

TEST_F(GuardControl, AnUnlockThatDoesNotCompleteEndsTenSecondsAfterArming) {
  armed();
  system.state = DesktopLockState::unlocked;  // but the permit is not consumed
  EXPECT_EQ(secondsUntilRelock(12), 10);
}

TEST_F(GuardControl, ThePrivateSessionWaits25SecondsForMediaThen5AfterEachHeartbeat) {
  armed();
  controller.permitConsumed = true;
  system.state = DesktopLockState::unlocked;
  second();
  ASSERT_EQ(controller.completions, 1);
  ASSERT_EQ(controller.life.phase(), Phase::privateSession);
  // First media within 25 s of the unlock.
  EXPECT_EQ(secondsUntilRelock(30), 25);
}

TEST_F(GuardControl, EachMediaHeartbeatGivesFiveMoreSeconds) {
  armed();
  controller.permitConsumed = true;
  system.state = DesktopLockState::unlocked;
  second();
  ASSERT_EQ(controller.life.phase(), Phase::privateSession);
  for (int s = 0; s < 3; ++s) second();
  session->noteMediaAlive();
  EXPECT_EQ(secondsUntilRelock(10), 5);
}

TEST_F(GuardControl, MediaHeartbeatsWhileUnlockingDoNotMoveTheDeadline) {
  armed();
  system.state = DesktopLockState::unlocked;
  for (int s = 0; s < 8; ++s) {
    session->noteMediaAlive();
    second();
  }
  EXPECT_EQ(secondsUntilRelock(5), 2);
}

TEST_F(GuardControl, FailuresAndLocalInputGiveTheirReasonOrTheDefault) {
  struct Case {
    const char* line;
    std::string reason;
    bool localInput;
  };
  const std::vector<Case> cases = {
      {R"({"event":"failed","windows":[7]})", "Unlock your Mac first.", false},
      {R"({"event":"failed","windows":[7],"reason":"主机进程已退出。"})", "主机进程已退出。",
       false},
      {R"({"event":"localInput","windows":[7]})", "Unlock your Mac first.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    controller.relocks.clear();
    controller.reasons.clear();
    script(c.line);
    session->launch(binding);
    ASSERT_TRUE(loop.runUntil([&] { return !controller.relocks.empty(); }));
    EXPECT_EQ(controller.reasons, std::vector<std::string>{c.reason});
    EXPECT_EQ(controller.relocks, std::vector<bool>{c.localInput});
  }
}

TEST_F(GuardControl, AnArmThatFailsAbandonsTheUnlockWithTheServicesText) {
  controller.armError = "Lock service timed out.";
  script(R"({"event":"ready","windows":[7]})");
  launched();
  ASSERT_TRUE(loop.runUntil([&] { return !controller.relocks.empty(); }));
  EXPECT_EQ(controller.reasons, std::vector<std::string>{"Lock service timed out."});
  EXPECT_EQ(controller.armedCalls, 0);
}

TEST_F(GuardControl, AGuardThatExitsAbandonsTheWholeUnlockAndGivesTheDevicesBack) {
  // A guard that ends by itself (killed, crashed) while it protects.
  script("", true, true);
  session->launch(binding);
  ASSERT_TRUE(loop.runUntil([&] { return !controller.relocks.empty(); }));
  EXPECT_EQ(controller.relocks, std::vector<bool>{true});
  EXPECT_FALSE(controller.pending.has_value());
  EXPECT_EQ(controller.stops, 1);
  EXPECT_GE(system.lockCalls, 1);
  EXPECT_GE(restores, 1);
  // The tick finishes the relock: screen locked, guard gone.
  loop.advance(Seconds(1));
  EXPECT_EQ(controller.lockedCalls, 1);
  EXPECT_EQ(controller.life.phase(), Phase::localUnlockRequired);
  EXPECT_FALSE(session->guardKnown());
}

TEST_F(GuardControl, WhileRelockingTheStopWaitsUntilTheServiceLetGoOfTheUnlock) {
  script("");
  launched();
  controller.life.relock(false);
  controller.serviceHolds = true;
  loop.advance(Seconds(1));
  // The guard takes its commands in order: a stop of that tick would come
  // before this heartbeat.
  session->send(PrivacyGuardCommand::Action::heartbeat);
  ASSERT_TRUE(
      loop.runUntil([&] { return file("commands").find("heartbeat") != std::string::npos; }));
  EXPECT_EQ(file("commands").find("stop"), std::string::npos);
  EXPECT_GE(system.lockCalls, 1) << "the screen is locked all the same";

  controller.serviceHolds = false;
  loop.advance(Seconds(1));
  ASSERT_TRUE(loop.runUntil([&] { return file("commands").find("stop") != std::string::npos; }));
}

TEST_F(GuardControl, AGuardThatEndsWhenToldToStopWhileRelockingDoesNotBlockRemoteUnlock) {
  // The locker this side started has not come up yet when the guard ends.
  script("", true, false, true);
  launched();
  system.state = DesktopLockState::unlocked;
  controller.relock(false);
  ASSERT_TRUE(loop.runUntil([&] { return restores > 0; })) << "the guard did not end on its stop";
  loop.runUntilIdle();
  EXPECT_EQ(controller.relocks, std::vector<bool>{false});
  EXPECT_EQ(controller.life.phase(), Phase::relocking);

  // The tick locks until the locker runs, then the relock is done.
  loop.advance(Seconds(1));
  EXPECT_GE(system.lockCalls, 1);
  EXPECT_EQ(controller.lockedCalls, 0);
  system.state = DesktopLockState::locked;
  loop.advance(Seconds(1));
  EXPECT_EQ(controller.lockedCalls, 1);
  EXPECT_EQ(controller.life.phase(), Phase::locked);
  EXPECT_FALSE(session->guardKnown());
}

TEST_F(GuardControl, AGuardThatSaidLockedAndQuitDidNotEndWhileProtecting) {
  // A stopped guard writes "locked" and quits at once. A report longer than
  // one read takes the loop several turns, and its exit comes in between.
  std::string windows = "7";
  for (int i = 0; i < 2000; ++i) windows += ",1234567";
  ASSERT_GT(windows.size(), 2 * PrivacyGuardLineBuffer::readSize);
  script(R"({"event":"locked","windows":[)" + windows + "]}", true, true);
  session->launch(binding);
  // The guard, this process's one child, has quit (left to be reaped)
  // before the loop reads anything.
  siginfo_t quit{};
  ASSERT_EQ(::waitid(P_ALL, 0, &quit, WEXITED | WNOWAIT), 0);
  ASSERT_TRUE(
      loop.runUntil([&] { return controller.lockedCalls == 1 || !controller.relocks.empty(); }));
  loop.runUntilIdle();
  EXPECT_EQ(controller.lockedCalls, 1);
  EXPECT_TRUE(controller.relocks.empty())
      << "relocked as after local input, which blocks remote unlock";
  EXPECT_FALSE(session->guardKnown());
}

TEST_F(GuardControl, ALockedReportCountsOnlyWhenTheScreenIsLocked) {
  script(R"({"event":"locked","windows":[7]})");
  system.state = DesktopLockState::unlocked;
  launched();
  loop.runUntilIdle();
  EXPECT_EQ(controller.lockedCalls, 0);
  EXPECT_TRUE(session->guardKnown());

  script(R"({"event":"locked","windows":[7]})");
  system.state = DesktopLockState::locked;
  session->launch(binding);
  ASSERT_TRUE(loop.runUntil([&] { return controller.lockedCalls == 1; }));
  EXPECT_FALSE(session->guardKnown());
}

TEST_F(GuardControl, EveryLaunchDrawsANewMarker) {
  script("");
  session->launch(binding);
  session->launch(binding);
  ASSERT_TRUE(loop.runUntil([&] { return configs().size() == 2; }));
  const auto c = configs();
  EXPECT_NE(c[0].eventMarker, 0);
  EXPECT_NE(c[1].eventMarker, 0);
  EXPECT_NE(c[0].eventMarker, c[1].eventMarker);
  EXPECT_TRUE(session->eventMarker() == c[0].eventMarker ||
              session->eventMarker() == c[1].eventMarker);
}

TEST_F(GuardControl, LockNowConfirmsTheLockOrSaysItIsNotConfirmed) {
  script("");
  struct Case {
    const char* what;
    bool lockLocks;
    // Seconds after which the screen shows locked anyway; none for never.
    std::optional<double> locksAfter;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"at once", true, std::nullopt, true},
      {"never", false, std::nullopt, false},
      {"in the last interval", false, 2.95, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system.state = DesktopLockState::unlocked;
    system.lockLocks = c.lockLocks;
    std::optional<std::string> error;
    bool done = false;
    Timer late;
    if (c.locksAfter)
      late =
          loop.runAfter(Seconds(*c.locksAfter), [&] { system.state = DesktopLockState::locked; });
    const MonotonicTime start = loop.now();
    auto task = spawn(loop, "lock now", [&]() -> Task<void> {
      try {
        co_await session->lockNow();
      } catch (const ConnectionFault& e) {
        error = e.what();
      }
      done = true;
    });
    loop.runUntilIdle();
    for (int i = 0; i < 40 && !done; ++i) loop.advance(Seconds(0.1));
    ASSERT_TRUE(done);
    EXPECT_EQ(error.has_value(), !c.succeeds);
    if (error) {
      EXPECT_EQ(*error, "Mac lock not confirmed.");
      EXPECT_NEAR(toSeconds(loop.now() - start), 3.0, 0.11);
    }
    if (!c.locksAfter && c.succeeds) {
      EXPECT_EQ(loop.now(), start);
    }
  }
}

}  // namespace
}  // namespace hx
