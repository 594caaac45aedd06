#include "services/privacyguard/protector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/manual_event_loop.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/lockeduse/x11_privacy_curtain.h"
#include "tests/support/fake_locked_use_system.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/x_local_input.h"
#include "tests/support/xvfb_display.h"

namespace hx::privacyguard {
namespace {

using Event = PrivacyGuardReport::Event;
using Operation = LockedUseServiceRequest::Operation;

constexpr pid_t hostPID = 4242;
constexpr std::int64_t marker = 0x7fffffffffffff01;

// What the fake curtain was asked, kept by the test: the guard drops its
// curtain when it ends.
struct CurtainState {
  std::vector<std::uint32_t> windows = {0x400001, 0x400002};
  bool covered = false;
  bool isolated = false;
  int restores = 0;
  bool intact = true;
  bool refuseWatch = false;
  std::function<void()>* onLocalInput = nullptr;
};

struct FakeCurtain : lockeduse::PrivacyCurtain {
  explicit FakeCurtain(CurtainState& s) : state(s) { state.onLocalInput = &onLocalInput; }
  ~FakeCurtain() override { state.onLocalInput = nullptr; }
  std::vector<std::uint32_t> cover() override {
    state.covered = true;
    return state.windows;
  }
  void uncover() override { state.covered = false; }
  void isolateLocalInput() override {
    if (state.refuseWatch) throw lockeduse::PrivacyCurtainError("no XInput 2.2");
    state.isolated = true;
  }
  void restoreLocalInput() override {
    state.isolated = false;
    ++state.restores;
  }
  bool inputWatchIntact() override { return state.intact; }
  CurtainState& state;
};

struct LinkState {
  std::vector<LockedUseServiceRequest> requests;
  std::deque<std::function<void(GuardServiceLink::Answer)>> waiting;
  std::function<void()>* onGone = nullptr;
  bool open = false;
};

struct FakeLink : GuardServiceLink {
  explicit FakeLink(LinkState& s) : state(s) {
    state.onGone = &onGone;
    state.open = true;
  }
  ~FakeLink() override {
    state.onGone = nullptr;
    state.open = false;
    state.waiting.clear();
  }
  void send(const LockedUseServiceRequest& request, std::function<void(Answer)> answered) override {
    state.requests.push_back(request);
    state.waiting.push_back(std::move(answered));
  }
  LinkState& state;
};

// The guard on pipes, with a fake system, curtain and service; the test is
// the host.
struct GuardHarness {
  GuardHarness() {
    fcntl(toGuard.write.get(), F_SETPIPE_SZ, 1 << 20);
    fcntl(fromGuard.read.get(), F_SETFL, O_NONBLOCK);
    binding.hostID = "host";
    binding.deviceID = "device";
    binding.userID = ::getuid();
    binding.loginSessionID = system.auditSession;
  }

  void start() {
    protector = std::make_unique<Protector>(
        loop, Protector::Parts{
                  .system = &system,
                  .makeCurtain =
                      [this]() -> std::unique_ptr<lockeduse::PrivacyCurtain> {
                    curtainMade = true;
                    if (realCurtain) return realCurtain();
                    return std::make_unique<FakeCurtain>(curtain);
                  },
                  .connectService =
                      [this]() -> std::unique_ptr<GuardServiceLink> {
                    if (serviceRefusal) throw Error(*serviceRefusal);
                    return std::make_unique<FakeLink>(link);
                  },
                  .input = std::move(toGuard.read),
                  .output = std::move(fromGuard.write),
                  .user = ::getuid(),
                  .parent = hostPID,
                  .quit = [this] { quitted = true; },
              });
  }

  void write(const std::string& line) { ASSERT_FALSE(writeAll(toGuard.write.get(), bytesOf(line + "\n"))); }
  void configure(std::int32_t host = hostPID) {
    write(encodeJson(PrivacyGuardConfiguration{binding, host, marker}));
  }
  void command(const char* action) { write(std::string(R"({"action":")") + action + R"("})"); }

  // Every report line the guard wrote so far.
  std::vector<std::string> lines() {
    loop.runUntilIdle();
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fromGuard.read.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, std::size_t(n));
    }
    std::vector<std::string> taken;
    for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
      taken.push_back(pending.substr(0, at));
      pending.erase(0, at + 1);
    }
    return taken;
  }
  std::vector<Event> events() {
    std::vector<Event> taken;
    for (const auto& line : lines()) taken.push_back(decodeJson<PrivacyGuardReport>(line).event);
    return taken;
  }
  // Waits until the guard took the configuration and reached the service.
  void guarding() {
    start();
    configure();
    ASSERT_TRUE(loop.runUntil([&] { return link.open || quitted; }));
    ASSERT_TRUE(link.open);
  }
  void answer(GuardServiceLink::Answer a = {}) {
    ASSERT_FALSE(link.waiting.empty());
    auto next = std::move(link.waiting.front());
    link.waiting.pop_front();
    next(std::move(a));
  }
  // One second of a healthy session: the host's heartbeat, the tick, the
  // service's answer.
  void healthySecond() {
    command("heartbeat");
    loop.runUntilIdle();
    loop.advance(Seconds(1));
    while (!link.waiting.empty()) answer();
  }
  void ready() {
    guarding();
    answer();
    ASSERT_EQ(events(), std::vector<Event>{Event::ready});
  }

  ManualEventLoop loop;
  test::FakeLockedUseSystem system;
  UnlockBinding binding;
  Pipe toGuard = makePipe();
  Pipe fromGuard = makePipe();
  CurtainState curtain;
  // The real one instead of the fake, when set.
  std::function<std::unique_ptr<lockeduse::PrivacyCurtain>()> realCurtain;
  bool curtainMade = false;
  LinkState link;
  std::optional<std::string> serviceRefusal;
  bool quitted = false;
  std::string pending;
  std::unique_ptr<Protector> protector;
};

struct GuardLines : ::testing::Test, GuardHarness {};

TEST_F(GuardLines, ASessionThatIsNotTheHostsOrAnUnlockedScreenEndsTheGuardBeforeAnythingIsTouched) {
  struct Case {
    const char* what;
    std::function<void(GuardHarness&)> change;
  };
  const std::vector<Case> cases = {
      {"another user", [](GuardHarness& t) { t.binding.userID += 1; }},
      {"another login session", [](GuardHarness& t) { t.binding.loginSessionID += 1; }},
      {"an unlocked screen", [](GuardHarness& t) { t.system.state = DesktopLockState::unlocked; }},
      {"no way to lock", [](GuardHarness& t) { t.system.lockAvailable = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GuardHarness t;
    c.change(t);
    t.start();
    t.configure();
    ASSERT_TRUE(t.loop.runUntil([&] { return t.quitted; }));
    EXPECT_EQ(t.lines(),
              std::vector<std::string>{R"({"event":"failed","windows":[],"reason":"The protector's user session is not valid."})"});
    EXPECT_FALSE(t.curtainMade);
    EXPECT_TRUE(t.link.requests.empty());
    EXPECT_EQ(t.system.lockCalls, 0);
  }
}

TEST_F(GuardLines, AHostThatIsNotTheParentIsRefusedToo) {
  start();
  configure(hostPID + 1);
  ASSERT_TRUE(loop.runUntil([&] { return quitted; }));
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"event":"failed","windows":[],"reason":"The protector's user session is not valid."})"});
}

TEST_F(GuardLines, AMissingOrBadConfigurationQuitsWithoutAReport) {
  start();
  write("{}");
  ASSERT_TRUE(loop.runUntil([&] { return quitted; }));
  EXPECT_TRUE(lines().empty());
}

TEST_F(GuardLines, WithoutAnInputWatchTheGuardQuitsWithoutLocking) {
  curtain.refuseWatch = true;
  start();
  configure();
  ASSERT_TRUE(loop.runUntil([&] { return quitted; }));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         R"({"event":"failed","windows":[],"reason":"The protector can't watch local input: the X server needs XInput 2.2."})"});
  EXPECT_EQ(system.lockCalls, 0);
}

TEST_F(GuardLines, CurtainsAndIsolatesThenReportsReadyOnTheFirstAnsweredHeartbeatAndAliveEachSecond) {
  guarding();
  EXPECT_TRUE(curtain.covered);
  EXPECT_TRUE(curtain.isolated);
  ASSERT_EQ(link.requests.size(), 1u);
  EXPECT_EQ(link.requests[0].operation, Operation::heartbeat);
  EXPECT_EQ(link.requests[0].binding, binding);
  EXPECT_EQ(link.requests[0].windowIDs, curtain.windows);
  EXPECT_TRUE(lines().empty());
  answer();
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"event":"ready","windows":[4194305,4194306]})"});
  for (int i = 0; i < 8; ++i) healthySecond();
  EXPECT_EQ(events(), std::vector<Event>(8, Event::alive));
  EXPECT_EQ(link.requests.size(), 9u);
  EXPECT_FALSE(quitted);
}

TEST_F(GuardLines, NoDisplayToCoverFails) {
  curtain.windows.clear();
  system.lockLocks = true;
  start();
  configure();
  ASSERT_TRUE(loop.runUntil([&] { return quitted; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{R"({"event":"failed","windows":[],"reason":"There is no display to protect."})",
                                               R"({"event":"locked","windows":[]})"}));
}

TEST_F(GuardLines, UnlockPostsTheMarkedReturnOnceAndOnlyAfterReady) {
  guarding();
  command("unlock");
  loop.runUntilIdle();
  EXPECT_TRUE(system.returnMarkers.empty());
  answer();
  command("unlock");
  command("unlock");
  loop.runUntilIdle();
  EXPECT_EQ(system.returnMarkers, std::vector<std::int64_t>{marker});
}

TEST_F(GuardLines, StopReportsAFailureWithoutReasonLocksAndThenReportsLocked) {
  ready();
  system.state = DesktopLockState::unlocked;
  system.lockLocks = false;
  command("stop");
  loop.runUntilIdle();
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"event":"failed","windows":[4194305,4194306]})"});
  EXPECT_EQ(system.lockCalls, 1);
  // Each second the lock is asked again until the screen is locked.
  loop.advance(Seconds(1));
  EXPECT_EQ(system.lockCalls, 2);
  EXPECT_FALSE(quitted);
  system.state = DesktopLockState::locked;
  loop.advance(Seconds(1));
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"event":"locked","windows":[4194305,4194306]})"});
  EXPECT_TRUE(quitted);
  EXPECT_FALSE(curtain.covered);
  EXPECT_EQ(curtain.restores, 1);
}

TEST_F(GuardLines, EndsGiveTheirReasonAndEveryEndingGivesTheDevicesBack) {
  struct Case {
    const char* what;
    std::function<void(GuardHarness&)> cause;
    std::vector<std::string> reports;
  };
  const std::string w = R"("windows":[4194305,4194306])";
  const std::vector<Case> cases = {
      {"a command line of 4096 bytes",
       [](GuardHarness& t) { t.write(R"({"action":"heartbeat"})" + std::string(4096 - 22, ' ')); },
       {R"({"event":"failed",)" + w + R"(,"reason":"The host process has ended."})"}},
      {"the end of the host's input", [](GuardHarness& t) { t.toGuard.write.reset(); },
       {R"({"event":"failed",)" + w + R"(,"reason":"The host process has ended."})"}},
      {"a line that is no command", [](GuardHarness& t) { t.write(R"({"action":"dance"})"); },
       {R"({"event":"failed",)" + w + R"(,"reason":"The host process has ended."})"}},
      {"5 s without a command",
       [](GuardHarness& t) {
         for (int i = 0; i < 5; ++i) {
           t.loop.advance(Seconds(1));
           while (!t.link.waiting.empty()) t.answer();
         }
       },
       {R"({"event":"alive",)" + w + "}", R"({"event":"alive",)" + w + "}", R"({"event":"alive",)" + w + "}",
        R"({"event":"alive",)" + w + "}", R"({"event":"failed",)" + w + R"(,"reason":"The protection lease or the display configuration changed."})"}},
      {"5 s without an answer of the service",
       [](GuardHarness& t) {
         for (int i = 0; i < 5; ++i) {
           t.command("heartbeat");
           t.loop.runUntilIdle();
           t.loop.advance(Seconds(1));
         }
       },
       {R"({"event":"alive",)" + w + "}", R"({"event":"alive",)" + w + "}", R"({"event":"alive",)" + w + "}",
        R"({"event":"alive",)" + w + "}", R"({"event":"failed",)" + w + R"(,"reason":"The protection lease or the display configuration changed."})"}},
      {"a new display",
       [](GuardHarness& t) {
         t.system.profile += ",0:0:1280x720:0:0";
         t.healthySecond();
       },
       {R"({"event":"failed",)" + w + R"(,"reason":"The protection lease or the display configuration changed."})"}},
      {"a lost input watch",
       [](GuardHarness& t) {
         t.curtain.intact = false;
         t.healthySecond();
       },
       {R"({"event":"failed",)" + w + R"(,"reason":"Watching local input stopped."})"}},
      {"local input",
       [](GuardHarness& t) {
         (*t.curtain.onLocalInput)();
         EXPECT_EQ(t.link.requests.back().operation, Operation::localInput);
       },
       {R"({"event":"localInput",)" + w + "}",
        R"({"event":"failed",)" + w + R"(,"reason":"Someone used this computer. Unlock it at the computer as usual."})"}},
      {"the service's error", [](GuardHarness& t) {
         t.healthySecond();
         t.command("heartbeat");
         t.loop.runUntilIdle();
         t.loop.advance(Seconds(1));
         t.answer({GuardServiceLink::Answer::Kind::error, "Permit expired."});
       },
       {R"({"event":"alive",)" + w + "}", R"({"event":"alive",)" + w + "}",
        R"({"event":"failed",)" + w + R"(,"reason":"Permit expired."})"}},
      {"an undelivered request",
       [](GuardHarness& t) {
         t.command("heartbeat");
         t.loop.runUntilIdle();
         t.loop.advance(Seconds(1));
         t.answer({GuardServiceLink::Answer::Kind::undelivered, {}});
       },
       {R"({"event":"alive",)" + w + "}", R"({"event":"failed",)" + w + R"(,"reason":"The system protection service is unavailable."})"}},
      {"the service hanging up", [](GuardHarness& t) { (*t.link.onGone)(); },
       {R"({"event":"failed",)" + w + R"(,"reason":"The system protection service has ended."})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GuardHarness t;
    t.ready();
    c.cause(t);
    t.loop.runUntilIdle();
    auto expected = c.reports;
    expected.push_back(R"({"event":"locked",)" + w + "}");
    EXPECT_EQ(t.lines(), expected);
    EXPECT_TRUE(t.quitted);
    EXPECT_GE(t.system.lockCalls, 1);
    EXPECT_FALSE(t.curtain.covered);
    EXPECT_FALSE(t.curtain.isolated);
  }
}

TEST_F(GuardLines, ACommandLineOf4095BytesIsRead) {
  ready();
  write(R"({"action":"heartbeat"})" + std::string(4095 - 22, ' '));
  loop.runUntilIdle();
  EXPECT_FALSE(quitted);
  EXPECT_TRUE(lines().empty());
}

TEST_F(GuardLines, AfterAFailureLocalInputIsNotReportedAgain) {
  ready();
  system.lockLocks = false;
  system.state = DesktopLockState::unlocked;
  command("stop");
  loop.runUntilIdle();
  (*curtain.onLocalInput)();
  EXPECT_EQ(events(), std::vector<Event>{Event::failed});
}

TEST_F(GuardLines, TheServicesRefusalIsReported) {
  serviceRefusal = "Host and helper must both be installed Halvix programs.";
  start();
  configure();
  ASSERT_TRUE(loop.runUntil([&] { return quitted; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"event":"failed","windows":[4194305,4194306],"reason":"Host and helper must both be installed Halvix programs."})",
                         R"({"event":"locked","windows":[4194305,4194306]})"}));
}

// The guard with the real curtain on a private X server: the host's keys
// reach the session, a key typed on the server's own keyboard never does and
// ends the guard, and the keyboard is the session's again afterwards.
class GuardOnXvfb : public GuardLines {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<test::XvfbDisplay>();
    sink = input::XTestEventSink::open(xvfb->name());
    local = std::make_unique<test::XLocalInput>(xvfb->name());
    realCurtain = [this] {
      const auto sources = sink->sources();
      return std::make_unique<lockeduse::X11PrivacyCurtain>(
          loop, lockeduse::X11PrivacyCurtain::Parts{xvfb->name(), lockeduse::floatedDevicesRecord(folder.path()),
                                                    {sources.pointer, sources.keyboard}});
    };
  }

  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::unique_ptr<input::XTestEventSink> sink;
  std::unique_ptr<test::XLocalInput> local;
  test::TempFolder folder;
};

TEST_F(GuardOnXvfb, LocalInputNeverReachesTheSessionAndEndsTheGuardWithTheKeyboardGivenBack) {
  test::XInputRecorder session(xvfb->name());
  ready();
  EXPECT_TRUE(local->floating("Xvfb keyboard"));
  for (const bool down : {true, false}) sink->post(input::KeyChanged{.keysym = 'h', .down = down});
  sink->sync();
  ASSERT_TRUE(loop.runUntil([&] { return test::XInputRecorder::typed(session.collect()) == U"h"; }));
  EXPECT_TRUE(lines().empty());

  local->type(38);
  ASSERT_TRUE(loop.runUntil([&] { return quitted; }));
  const std::vector<std::string> said = lines();
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(decodeJson<PrivacyGuardReport>(said[0]).event, Event::localInput);
  EXPECT_EQ(decodeJson<PrivacyGuardReport>(said[1]),
            (PrivacyGuardReport{Event::failed, decodeJson<PrivacyGuardReport>(said[0]).windows,
                                "Someone used this computer. Unlock it at the computer as usual."}));
  EXPECT_EQ(decodeJson<PrivacyGuardReport>(said[2]).event, Event::locked);
  EXPECT_EQ(link.requests.back().operation, Operation::localInput);
  EXPECT_TRUE(session.collect().empty());
  EXPECT_FALSE(local->floating("Xvfb keyboard"));
  EXPECT_FALSE(local->floating("Xvfb mouse"));
  EXPECT_FALSE(std::filesystem::exists(lockeduse::floatedDevicesRecord(folder.path())));
  local->type(38);
  ASSERT_TRUE(loop.runUntil([&] { return test::XInputRecorder::typed(session.collect()) == U"a"; }));
}

}  // namespace
}  // namespace hx::privacyguard
