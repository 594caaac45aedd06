// The host model's desktop sessions: admission and its replies, resumption,
// a new session's display, capture start and recovery, the health tick and
// the cursor tick. On a manual loop that also stands for the capture, encode
// and input queues; the screen, the displays, input, the cursor and WebRTC
// are fakes.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "core/protocol/connection_fault.h"
#include "core/protocol/computer_wording.h"
#include "host/model/host_model.h"
#include "host/model/simulator_digitizer_target.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/simulator/fake_digitizer_service.h"
#include "tests/support/fake_cursor_source.h"
#include "tests/support/fake_display_server.h"
#include "tests/support/fake_host_service.h"
#include "tests/support/fake_login_item.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_permission_probe.h"
#include "tests/support/fake_screen_capture.h"
#include "tests/support/fake_system_power.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/fake_window_list.h"
#include "tests/support/recording_event_sink.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_file_manager_window.h"
#include "tests/support/xclip.h"
#include "tests/support/xvfb_display.h"
#include "platform/input/xtest_event_sink.h"
#include "platform/pasteboard/x11_pasteboard.h"
#include "platform/windowlist/x11_window_list.h"

namespace hx {
namespace {

using test::FakeDesktopSignal;

DeviceIdentity sessionDevice(const std::string& id, const std::string& name) {
  return DeviceIdentity{.id = id, .name = name, .hardwareModel = std::nullopt, .publicKey = Bytes(65, 4)};
}

SessionRequest validRequest(std::int64_t width = 1280, std::int64_t height = 800) {
  SessionRequest request;
  request.display = DisplayConfiguration{.logicalWidth = width, .logicalHeight = height};
  request.transportMode = DesktopTransportMode::direct;
  request.directMediaOnly = true;
  return request;
}

capture::ScreenSample completeFrame() {
  capture::ScreenSample sample;
  sample.status = static_cast<int>(capture::FrameStatus::complete);
  sample.image = test::fakePicture();
  sample.presentationSeconds = 1;
  sample.contentRect = capture::PixelRect{0, 0, 64, 48};
  sample.dirtyRects = std::vector<capture::PixelRect>{{0, 0, 64, 48}};
  return sample;
}

// A followed window's touch target whose digitizer was made.
class ReadySimulatorTarget final : public SimulatorTarget {
 public:
  bool isOnScreen() const override { return true; }
  std::optional<NormalizedPoint> screenPoint(NormalizedPoint point, bool) const override { return point; }
  NormalizedPoint digitizerPoint(NormalizedPoint point) const override { return point; }
  SimulatorTouchChannel* touchChannel() const override { return nullptr; }
};

class CountingActivity final : public UserActivity {
 public:
  void declare(const std::string& why) override { declared.push_back(why); }
  std::vector<std::string> declared;
};

class SessionModelTest : public ::testing::Test {
 public:
  SessionModelTest() : defaults(folder / "user-defaults.json") {
    defaults.setString(HostModel::kAddressKey, "https://relay.example.com");
    server->addPhysical("DP-1", 0, 0, 1920, 1080);
    server->addPhysical("HDMI-1", 1920, 0, 1280, 1024);
    for (const auto& d : server->displays()) {
      source->displayList.push_back(capture::Display{
          d.id, {double(d.bounds.x), double(d.bounds.y), double(d.bounds.width), double(d.bounds.height)}, d.primary});
    }
    source->prepareStream = [this](test::FakeCaptureStream& stream) { stream.holdStart = holdStarts; };
  }

  void make() {
    auto probe = std::make_unique<test::FakePermissionProbe>();
    auto lockedUse = std::make_unique<test::FakeHostLockedUse>();
    auto network = std::make_unique<test::FakeNetworkStatusModel>();
    this->probe = probe.get();
    this->lockedUse = lockedUse.get();
    this->network = network.get();
    HostModel::Desktop desktop;
    desktop.factory = factory;
    desktop.captureSource = [this]() -> std::shared_ptr<capture::ScreenCaptureSource> {
      ++sourcesMade;
      return source;
    };
    desktop.eventSink = [this]() -> std::shared_ptr<input::EventSink> {
      if (realSink) return realSink();
      return sink;
    };
    desktop.inputDisplays = server;
    desktop.cursor = cursor;
    desktop.windows = windowList ? windowList : windows;
    desktop.makeSimulatorTarget = [this](SimulatorWindow window) -> Task<std::shared_ptr<SimulatorTarget>> {
      ++targetsMade;
      if (!digitizersWork) co_return nullptr;
      if (!targetMaker) co_return std::make_shared<ReadySimulatorTarget>();
      Task<std::shared_ptr<SimulatorTarget>> making = targetMaker(window);
      std::shared_ptr<SimulatorTarget> target = co_await std::move(making);
      if (target) ++targetsReady;
      co_return target;
    };
    desktop.findSimulatorWindow = [this](std::optional<std::string> model,
                                         std::optional<SimulatorWindow>) -> Task<std::optional<SimulatorWindow>> {
      lookups.push_back(model);
      std::optional<SimulatorWindow> next = simulatorScript.empty() ? lastSimulator : simulatorScript.front();
      if (!simulatorScript.empty()) simulatorScript.pop_front();
      lastSimulator = next;
      // The screen shows the window found, so its capture can start.
      if (next) {
        std::erase_if(source->windowList, [&](const capture::Window& w) { return w.windowID == next->id; });
        source->windowList.push_back(capture::Window{
            next->id, next->pid, {next->frame.x, next->frame.y, next->frame.width, next->frame.height}, true});
      }
      co_return next;
    };
    desktop.userActivity = activity;
    desktop.displaySleep = displaySleep;
    desktop.screenState = [this] { return screen; };
    desktop.videoQueue = &loop;
    desktop.encodeFeed = &loop;
    desktop.inputQueue = &loop;
    HostModel::Parts parts{
        .folders = Folders{folder / "data", folder / "run", folder / "Downloads", folder / "Documents",
                           folder / "config"},
        .defaults = defaults,
        .loginItem = std::make_unique<test::FakeLoginItem>(),
        .power = std::make_unique<test::FakeSystemPower>(),
        .permissions = std::move(probe),
        .lockedUse = std::move(lockedUse),
        .network = std::move(network),
        .permissionGuide = std::make_unique<test::FakePermissionGuide>(),
        .pasteboard = board,
        .displayServer = server,
        .activateCodex = [] {},
        .makeService = [this](const Url& url, const std::string& token) -> std::unique_ptr<HostService> {
          made.push_back({.address = url.text, .token = token});
          made.back().ice = {RelayICE{.urls = {"stun:127.0.0.1:3478"}}};
          auto service = std::make_unique<test::FakeHostService>(made.back());
          live = service.get();
          return service;
        },
        .hostName = [] { return std::string("Studio"); },
        .desktop = std::move(desktop),
    };
    std::filesystem::create_directories(folder / "data");
    model = std::make_unique<HostModel>(loop, std::move(parts));
    loop.runUntilIdle();
    ASSERT_TRUE(live);
    live->ready();
  }

  std::shared_ptr<FakeDesktopSignal> connect(const DeviceIdentity& who) {
    auto signal = std::make_shared<FakeDesktopSignal>(who);
    live->onPeer(signal);
    signal->sent.clear();
    return signal;
  }

  // Sends `start` and runs the loop as far as it goes without time passing.
  void start(FakeDesktopSignal& signal, const SessionRequest& request) {
    signal.deliver(SignalMessage::Start{request});
    loop.runUntilIdle();
  }

  // A session of `signal` whose capture delivered its first frame.
  Uuid running(FakeDesktopSignal& signal, const SessionRequest& request = validRequest()) {
    start(signal, request);
    EXPECT_TRUE(model->currentSession());
    firstFrame();
    return model->currentSession().value_or(Uuid());
  }

  void firstFrame() {
    stream().deliver(completeFrame());
    loop.runUntilIdle();
  }

  test::FakeCaptureStream& stream() { return *source->streams.back(); }
  std::shared_ptr<test::FakePeerConnection> pc() { return factory->connections.back(); }

  template <class M>
  std::vector<M> sessionMessages() {
    std::vector<M> out;
    for (const auto& channel : pc()->channels) {
      for (const auto& sent : channel->sent) {
        const SessionMessage message = SessionMessage::fromDataChannel(
            std::string_view(reinterpret_cast<const char*>(sent.data.data()), sent.data.size()));
        if (const auto* m = message.get<M>()) out.push_back(*m);
      }
    }
    return out;
  }

  void openChannels() {
    for (const auto& c : pc()->channels) c->setState(webrtc::DataChannelState::open);
    loop.runUntilIdle();
  }
  // Starts `request` as an extended session and lets its capture of the new
  // display start (no frame yet).
  void startExtended(FakeDesktopSignal& phone, SessionRequest request) {
    request.placement = DesktopPlacement::extend;
    source->displayList.push_back({});  // filled below once the display exists
    start(phone, request);
    const std::uint32_t id = model->display()->displayID();
    const auto info = server->display(id);
    ASSERT_TRUE(info);
    source->displayList.back() = capture::Display{
        id, {double(info->bounds.x), double(info->bounds.y), double(info->bounds.width), double(info->bounds.height)},
        false};
    advance(0.5);
    ASSERT_EQ(source->streams.size(), 1u);
  }
  // A new model and one device, "Phone", whose session runs with `request`
  // and has its data channels open.
  std::shared_ptr<FakeDesktopSignal> phoneInSession(const SessionRequest& request = validRequest()) {
    make();
    auto phone = connect(sessionDevice("p1", "Phone"));
    running(*phone, request);
    openChannels();
    return phone;
  }

  // Replies of one kind the device got.
  template <class M>
  static std::vector<M> replies(const FakeDesktopSignal& signal) {
    std::vector<M> out;
    for (const auto& message : signal.sent) {
      if (const auto* m = message.get<M>()) out.push_back(*m);
    }
    return out;
  }
  static std::vector<std::string> errorTexts(const FakeDesktopSignal& signal) {
    std::vector<std::string> out;
    for (const auto& e : replies<SignalMessage::Error>(signal)) out.push_back(e.message);
    return out;
  }

  void advance(double seconds) {
    loop.advance(Seconds(seconds));
    loop.runUntilIdle();
  }

  test::TempFolder folder;
  JsonFileUserDefaults defaults;
  ManualEventLoop loop;
  test::FakePasteboard pasteboard;
  // The clipboard, window list and input the model gets: the fakes unless a
  // fixture puts the X server's own in.
  Pasteboard* board = &pasteboard;
  std::shared_ptr<WindowList> windowList;
  std::function<std::shared_ptr<input::EventSink>()> realSink;
  std::shared_ptr<test::FakeDisplayServer> server = std::make_shared<test::FakeDisplayServer>();
  std::shared_ptr<test::FakePeerConnectionFactory> factory = std::make_shared<test::FakePeerConnectionFactory>(loop);
  std::shared_ptr<test::FakeScreenCaptureSource> source = std::make_shared<test::FakeScreenCaptureSource>();
  std::shared_ptr<test::RecordingEventSink> sink = std::make_shared<test::RecordingEventSink>();
  std::shared_ptr<test::FakeCursorSource> cursor = std::make_shared<test::FakeCursorSource>();
  std::shared_ptr<test::FakeWindowList> windows = std::make_shared<test::FakeWindowList>();
  // What the Simulator lookups find, in turn; then the last one again.
  std::deque<std::optional<SimulatorWindow>> simulatorScript;
  std::optional<SimulatorWindow> lastSimulator;
  std::vector<std::optional<std::string>> lookups;
  bool digitizersWork = true;
  int targetsMade = 0;
  // The production target maker, where a test gives one; its targets made.
  SimulatorDigitizerTarget::Maker targetMaker;
  int targetsReady = 0;
  std::shared_ptr<CountingActivity> activity = std::make_shared<CountingActivity>();
  std::shared_ptr<test::FakeDisplaySleep> displaySleep = std::make_shared<test::FakeDisplaySleep>();
  lockeduse::ScreenReading screen = DesktopLockState::unlocked;
  bool holdStarts = false;
  int sourcesMade = 0;

  test::FakePermissionProbe* probe = nullptr;
  test::FakeHostLockedUse* lockedUse = nullptr;
  test::FakeNetworkStatusModel* network = nullptr;
  std::deque<test::FakeHostService::Record> made;
  test::FakeHostService* live = nullptr;
  std::unique_ptr<HostModel> model;
};

// --- Admission ------------------------------------------------------------------

TEST_F(SessionModelTest, EveryRefusalHasItsReplyAndLeavesNoSession) {
  struct Case {
    const char* name;
    std::function<void(SessionModelTest&, SessionRequest&)> setUp;
    std::string reply;
    bool published;  // the text also shows as the host's error
  };
  const std::vector<Case> cases = {
      {"old device software, even on a locked screen",
       [](SessionModelTest& t, SessionRequest& r) {
         r.directMediaOnly.reset();
         t.screen = DesktopLockState::locked;
       },
       "Update the app to continue.", false},
      {"no transport mode", [](SessionModelTest&, SessionRequest& r) { r.transportMode.reset(); },
       "Update the app to continue.", false},
      {"locked screen",
       [](SessionModelTest& t, SessionRequest&) { t.screen = DesktopLockState::locked; },
       "The computer is locked. Unlock it and try again.", false},
      {"unknown lock state",
       [](SessionModelTest& t, SessionRequest&) { t.screen = DesktopLockState::unknown; },
       "The computer is locked. Unlock it and try again.", false},
      {"unknown lock state with its reason",
       [](SessionModelTest& t, SessionRequest&) {
         t.screen = {DesktopLockState::unknown,
                     "This computer cannot tell whether its screen is locked: why."};
       },
       "This computer cannot tell whether its screen is locked: why.", true},
      {"locked use relocking",
       [](SessionModelTest& t, SessionRequest&) { t.lockedUse->relocking = true; },
       "The computer is locked. Unlock it and try again.", false},
      {"private session, claim refused",
       [](SessionModelTest& t, SessionRequest&) {
         t.lockedUse->protecting = true;
         t.lockedUse->claimGranted = false;
       },
       "Unlock required.", false},
      {"639 wide", [](SessionModelTest&, SessionRequest& r) { r.display.logicalWidth = 639; },
       "Invalid message.", true},
      {"1537 high", [](SessionModelTest&, SessionRequest& r) { r.display.logicalHeight = 1537; },
       "Invalid message.", true},
      {"no screen recording", [](SessionModelTest& t, SessionRequest&) { t.probe->screen = false; },
       "Halvix Host can't capture this X display. Start it in your desktop session.", true},
      {"no accessibility", [](SessionModelTest& t, SessionRequest&) { t.probe->input = false; },
       "Halvix Host can't control the keyboard and mouse: the X server needs its XTEST extension.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    screen = DesktopLockState::unlocked;
    make();
    auto phone = connect(sessionDevice("p1", "Phone"));
    SessionRequest request = validRequest();
    c.setUp(*this, request);
    start(*phone, request);
    EXPECT_EQ(errorTexts(*phone), std::vector<std::string>{c.reply});
    for (const auto& e : replies<SignalMessage::Error>(*phone)) EXPECT_EQ(e.failure, std::nullopt);
    EXPECT_TRUE(replies<SignalMessage::Started>(*phone).empty());
    EXPECT_FALSE(model->currentSession());
    EXPECT_FALSE(model->rtc());
    EXPECT_FALSE(model->starting());
    EXPECT_EQ(model->snapshot().error, c.published ? std::optional(c.reply) : std::nullopt);
  }
}

TEST_F(SessionModelTest, ADeviceAskingAboutAScreenOfUnknownStateHasTheHostShowWhy) {
  const std::string why = "This computer cannot tell whether its screen is locked: why.";
  screen = {DesktopLockState::unknown, why};
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  phone->deliver(SignalMessage::LockedUse{LockedUseMessage::Query{}});
  loop.runUntilIdle();
  EXPECT_EQ(model->snapshot().error, why);
  // The device hears it in the answer to its question.
  EXPECT_TRUE(errorTexts(*phone).empty());

  screen = DesktopLockState::unlocked;
  phone->deliver(SignalMessage::LockedUse{LockedUseMessage::Query{}});
  loop.runUntilIdle();
  EXPECT_EQ(model->snapshot().error, why) << "kept until a session connects";
}

TEST_F(SessionModelTest, ANewSessionIsAnnouncedOfferedAndCapturedWithTheRequestsOptions) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  SessionRequest request = validRequest();
  request.interactiveChannelsV2 = true;
  request.clipboardFiles = true;
  request.clipboardStreaming = true;
  request.compression = VideoCompression::compatible;
  request.experienceMode = DesktopExperienceMode::automatic;
  start(*phone, request);
  const auto started = replies<SignalMessage::Started>(*phone);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(model->currentSession(), started[0].sessionID);
  EXPECT_EQ(model->activePeer(), phone->id());
  EXPECT_EQ(model->snapshot().activeDevice, "Phone");
  EXPECT_EQ(model->snapshot().status, "Connecting");
  EXPECT_EQ(model->sessionMode(), "direct");
  EXPECT_EQ(model->startedSessions(), 1);
  EXPECT_EQ(model->sessionLease()->deviceID(), "p1");
  EXPECT_EQ(model->logicalSessionID(), started[0].sessionID);
  EXPECT_EQ(model->streamCompression(), VideoCompression::compatible);
  EXPECT_TRUE(model->supportsClipboardFiles());
  EXPECT_EQ(model->peerFileByteLimit(), 16777216);
  EXPECT_TRUE(model->fileStream());
  EXPECT_TRUE(model->injector());
  EXPECT_EQ(model->sessionDisplayID(), model->mainDisplayID());
  EXPECT_EQ(pc()->offers.size(), 1u);
  EXPECT_FALSE(pc()->offers[0].iceRestart);
  EXPECT_EQ(network->calls.back(),
            "sessionStarted " + started[0].sessionID.toString() + " https://relay.example.com");
  // Capture starts at once on the main display and tells the session's
  // quality once it runs.
  ASSERT_EQ(source->streams.size(), 1u);
  EXPECT_EQ(stream().filter.display->displayID, model->mainDisplayID());
  EXPECT_EQ(activity->declared, std::vector<std::string>{"Halvix remote session"});
  const auto quality = replies<SignalMessage::Quality>(*phone);
  ASSERT_EQ(quality.size(), 1u);
  EXPECT_EQ(quality[0], (SignalMessage::Quality{Quality::balanced, VideoFrameRate::standard, std::nullopt,
                                                std::nullopt}));
  EXPECT_FALSE(model->starting());
  // Without version-2 channels no clipboard files, whatever else is asked.
  auto tablet = connect(sessionDevice("p2", "Tablet"));
  SessionRequest plain = validRequest();
  plain.takeover = true;
  plain.clipboardFiles = true;
  plain.clipboardStreaming = true;
  start(*tablet, plain);
  EXPECT_FALSE(model->supportsClipboardFiles());
  EXPECT_FALSE(model->fileStream());
  EXPECT_EQ(model->streamCompression(), VideoCompression::automatic);
}

TEST_F(SessionModelTest, DisplaySizesAtTheLimitsAreAccepted) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{640, 480}, {2048, 1536}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    phone->sent.clear();
    start(*phone, validRequest(w, h));
    EXPECT_EQ(replies<SignalMessage::Started>(*phone).size(), 1u);
    EXPECT_TRUE(errorTexts(*phone).empty());
  }
}

TEST_F(SessionModelTest, TheSameDeviceReplacesItsSessionAndAnotherNeedsTakeover) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  const Uuid first = running(*phone);
  start(*phone, validRequest());
  EXPECT_NE(model->currentSession(), first);
  EXPECT_TRUE(replies<SignalMessage::End>(*phone).empty());
  EXPECT_EQ(replies<SignalMessage::Started>(*phone).size(), 2u);

  auto tablet = connect(sessionDevice("p2", "Tablet"));
  const auto second = model->currentSession();
  start(*tablet, validRequest());
  EXPECT_EQ(replies<SignalMessage::Busy>(*tablet), std::vector<SignalMessage::Busy>{{"Phone"}});
  EXPECT_EQ(model->currentSession(), second);

  SessionRequest takeover = validRequest();
  takeover.takeover = true;
  start(*tablet, takeover);
  EXPECT_EQ(replies<SignalMessage::End>(*phone).size(), 1u);
  EXPECT_EQ(replies<SignalMessage::Started>(*tablet).size(), 1u);
  EXPECT_EQ(model->activePeer(), tablet->id());
  EXPECT_EQ(model->snapshot().activeDevice, "Tablet");
}

TEST_F(SessionModelTest, ADeviceResumesWithinTheLeaseAndStartsAnewAfterIt) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  const Uuid session = running(*phone);
  phone->deliver(SignalMessage::Sdp{"answer", "v=0 phone"});
  loop.runUntilIdle();
  const auto connections = factory->connections.size();
  phone->close();
  loop.runUntilIdle();
  EXPECT_FALSE(model->activePeer());

  // 45 s after the last activity: resumed, with fresh ICE servers and an
  // ICE-restart offer.
  advance(45);
  auto again = connect(sessionDevice("p1", "Phone"));
  SessionRequest resume = validRequest();
  resume.resumeSessionID = session;
  resume.restartICE = true;
  start(*again, resume);
  EXPECT_EQ(replies<SignalMessage::Started>(*again), std::vector<SignalMessage::Started>{{session}});
  EXPECT_EQ(model->currentSession(), session);
  EXPECT_EQ(factory->connections.size(), connections);
  EXPECT_EQ(model->resumedSessions(), 1);
  EXPECT_EQ(model->activePeer(), again->id());
  EXPECT_EQ(model->snapshot().status, "Connected to Phone");
  EXPECT_EQ(replies<SignalMessage::Quality>(*again).size(), 1u);
  ASSERT_FALSE(pc()->offers.empty());
  EXPECT_TRUE(pc()->offers.back().iceRestart);
  EXPECT_EQ(model->sessionLease()->lastActivity(), loop.now());

  // 45.1 s later the lease has run out: a new session.
  advance(45.1);
  auto late = connect(sessionDevice("p1", "Phone"));
  start(*late, resume);
  const auto started = replies<SignalMessage::Started>(*late);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].sessionID, session);
  EXPECT_EQ(model->currentSession(), started[0].sessionID);
}

TEST_F(SessionModelTest, AStartWhileAnotherIsStartingIsToldToWait) {
  make();
  holdStarts = true;
  auto phone = connect(sessionDevice("p1", "Phone"));
  start(*phone, validRequest());
  EXPECT_TRUE(model->starting());
  start(*phone, validRequest());
  EXPECT_EQ(errorTexts(*phone), std::vector<std::string>{"Try again in a moment."});
  stream().completeStart();
  loop.runUntilIdle();
  EXPECT_FALSE(model->starting());
}

TEST_F(SessionModelTest, APrivateSessionBelongsToTheDeviceThatClaimedIt) {
  make();
  lockedUse->protecting = true;
  auto phone = connect(sessionDevice("p1", "Phone"));
  start(*phone, validRequest());
  EXPECT_EQ(lockedUse->calls.back(), "claimDesktop " + phone->id().toString() + " p1");
  EXPECT_EQ(replies<SignalMessage::Started>(*phone).size(), 1u);
  // The injector carries the guard's marker; Simulator following stays off.

  auto tablet = connect(sessionDevice("p2", "Tablet"));
  start(*tablet, validRequest());
  EXPECT_EQ(replies<SignalMessage::Busy>(*tablet), std::vector<SignalMessage::Busy>{{"Phone"}});
  SessionRequest takeover = validRequest();
  takeover.takeover = true;
  start(*tablet, takeover);
  EXPECT_EQ(errorTexts(*tablet), std::vector<std::string>{"Private session ended. Connect again."});
  EXPECT_FALSE(model->currentSession());
}

TEST_F(SessionModelTest, AMirroredSessionRemovesAKeptVirtualDisplayAndCapturesHalfASecondLater) {
  make();
  ASSERT_EQ(model->display()->createWidth(1280, 800, true), std::nullopt);
  auto phone = connect(sessionDevice("p1", "Phone"));
  start(*phone, validRequest());
  EXPECT_EQ(model->display()->displayID(), 0u);
  EXPECT_TRUE(source->streams.empty());
  advance(0.49);
  EXPECT_TRUE(source->streams.empty());
  advance(0.01);
  ASSERT_EQ(source->streams.size(), 1u);
  EXPECT_EQ(replies<SignalMessage::Quality>(*phone).size(), 1u);
}

// --- Capture ----------------------------------------------------------------------

TEST_F(SessionModelTest, AFirstFrameAfterARevisionChangeIsIgnored) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  SessionRequest request = validRequest();
  request.interactiveChannelsV2 = true;
  request.followIPhoneSimulator = false;
  ASSERT_NO_FATAL_FAILURE(startExtended(*phone, request));
  openChannels();
  // A live resize: new revision and an immediate restart.
  phone->deliver(SignalMessage::ResizeDisplay{.sessionID = *model->currentSession(), .width = 800, .height = 600});
  loop.runUntilIdle();
  firstFrame();  // the old capture's frame
  EXPECT_FALSE(model->hasCapturedFrame());
  EXPECT_TRUE(sessionMessages<SessionMessage::CaptureSurface>().empty());
  EXPECT_EQ(model->recoveryAttempt(), 0);
  advance(0.3);
  ASSERT_EQ(source->streams.size(), 2u);
  firstFrame();
  EXPECT_TRUE(model->hasCapturedFrame());
  EXPECT_EQ(model->capturedDisplayMode(), (CapturedDisplayMode{800, 600, true}));
  // Simulator negotiation announces the surface of the whole display.
  const auto surfaces = sessionMessages<SessionMessage::CaptureSurface>();
  ASSERT_EQ(surfaces.size(), 1u);
  EXPECT_FALSE(surfaces[0].surface.simulator);
  EXPECT_EQ(surfaces[0].surface.width, 800);
  EXPECT_EQ(surfaces[0].surface.height, 600);
}

TEST_F(SessionModelTest, ACaptureThatFinishesStartingAfterTeardownIsStopped) {
  make();
  holdStarts = true;
  auto phone = connect(sessionDevice("p1", "Phone"));
  start(*phone, validRequest());
  auto& held = stream();
  model->endSession();
  loop.runUntilIdle();
  held.completeStart();
  loop.runUntilIdle();
  EXPECT_GE(held.stopCalls, 1);
  EXPECT_TRUE(errorTexts(*phone).empty());
  EXPECT_FALSE(model->starting());
}

TEST_F(SessionModelTest, FailedCapturesRestartAfterOneTwoThreeFourSecondsThenTheSessionEnds) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  running(*phone);
  stream().failWith("stream lost");
  loop.runUntilIdle();
  EXPECT_EQ(model->captureFailure(), DesktopFailureReason::capture);
  EXPECT_EQ(model->snapshot().status, "Reconnecting");
  EXPECT_EQ(model->snapshot().error, "stream lost");

  // Every restart fails to start.
  source->makeStreamError = "Display not ready.";
  for (double delay : {1.0, 2.0, 3.0, 4.0}) {
    SCOPED_TRACE(delay);
    const int made = sourcesMade;
    advance(delay - 0.01);
    EXPECT_EQ(sourcesMade, made);
    advance(0.01);
    EXPECT_EQ(sourcesMade, made + 1);
  }
  EXPECT_FALSE(model->currentSession());
  EXPECT_EQ(model->snapshot().status, "Screen capture unavailable");
  EXPECT_EQ(replies<SignalMessage::End>(*phone).size(), 1u);
}

TEST_F(SessionModelTest, AFirstFrameBetweenFailuresResetsTheRestartCount) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  running(*phone);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    stream().failWith("stream lost");
    loop.runUntilIdle();
    const std::size_t before = source->streams.size();
    advance(1);
    ASSERT_EQ(source->streams.size(), before + 1) << "restarted after 1 s each time";
    firstFrame();
    EXPECT_EQ(model->recoveryAttempt(), 0);
    EXPECT_FALSE(model->captureFailure());
  }
  EXPECT_TRUE(model->currentSession());
}

// --- Health -------------------------------------------------------------------------

TEST_F(SessionModelTest, TheEndWaitsForTheSessionsCaptureToStop) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  running(*phone);
  stream().holdStop = true;
  model->terminate();
  loop.runUntilIdle();
  EXPECT_FALSE(model->currentSession());
  EXPECT_EQ(stream().stopCalls, 1);
  // Its stream works on the video queue, which goes with the model.
  EXPECT_TRUE(model->capturesStopping());
  stream().completeStop();
  loop.runUntilIdle();
  EXPECT_FALSE(model->capturesStopping());
}

TEST_F(SessionModelTest, ALockedScreenEndsTheSessionOnTheNextTick) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  running(*phone);
  phone->sent.clear();
  screen = DesktopLockState::locked;
  advance(1);
  EXPECT_FALSE(model->currentSession());
  EXPECT_TRUE(pc()->closed);
  // The device hears why, as an error it connects again after.
  EXPECT_EQ(errorTexts(*phone), std::vector<std::string>{std::string(ComputerWording::screenLocked)});
  EXPECT_TRUE(replies<SignalMessage::End>(*phone).empty());
}

TEST_F(SessionModelTest, ALeaseIdleForMoreThan45SecondsEnds) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  // Half way between two ticks: the tick 45.5 s later is the first after
  // the lease ran out.
  advance(0.5);
  running(*phone);
  advance(44.5);
  EXPECT_TRUE(model->currentSession()) << "44.5 s idle";
  advance(0.9);
  EXPECT_TRUE(model->currentSession());
  advance(0.1);
  EXPECT_FALSE(model->currentSession());
}

TEST_F(SessionModelTest, InputActivityKeepsTheLease) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  running(*phone);
  for (int i = 0; i < 10; ++i) {
    advance(10);
    model->rtc()->onInputActivity(RTCSession::InputActivity{.packets = 3, .beyondPointerMoves = i % 2 == 0});
  }
  EXPECT_TRUE(model->currentSession());
  EXPECT_EQ(model->inputCount(), 30);
  EXPECT_EQ(model->lastInputAt(), loop.now() - std::chrono::seconds(10));
}

TEST_F(SessionModelTest, SilentPeersAreClosedButNeverTheActiveOne) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  running(*phone);
  advance(0.5);
  auto idle = connect(sessionDevice("p2", "Tablet"));
  std::optional<std::string> reason;
  idle->onClose = [&reason, original = idle->onClose](const std::optional<std::string>& r) {
    reason = r;
    original(r);
  };
  advance(29.5);
  EXPECT_FALSE(idle->closed()) << "29.5 s of silence";
  advance(1);
  EXPECT_TRUE(idle->closed()) << "30.5 s of silence";
  EXPECT_EQ(reason, "No response");
  EXPECT_FALSE(model->peers().count(idle->id()));
  EXPECT_FALSE(phone->closed());
}

TEST_F(SessionModelTest, ARevokedPermissionEndsTheSessionWithinFiveTicks) {
  for (const bool experience : {true, false}) {
    SCOPED_TRACE(experience);
    make();
    auto phone = connect(sessionDevice("p1", "Phone"));
    SessionRequest request = validRequest();
    if (experience) request.experienceMode = DesktopExperienceMode::automatic;
    running(*phone, request);
    probe->input = false;
    advance(5);
    EXPECT_FALSE(model->currentSession());
    const auto errors = replies<SignalMessage::Error>(*phone);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Screen or input access was lost. Start Halvix Host again in your desktop session.");
    EXPECT_EQ(errors[0].failure, experience ? std::optional(DesktopFailureReason::permission) : std::nullopt);
    EXPECT_EQ(model->snapshot().error, "Permission was revoked.");
  }
}

TEST_F(SessionModelTest, AnUpdateIsAnnouncedOncePerNonce) {
  SessionRequest request = validRequest();
  request.interactiveChannelsV2 = true;
  auto phone = phoneInSession(request);
  const auto writeRequest = [&](const std::string& nonce) {
    std::ofstream(folder / "data" / HostUpdateReadiness::kRequestFile)
        << R"({"target":")" << std::filesystem::canonical("/proc/self/exe").string() << R"(","nonce":")" << nonce
        << R"("})";
  };
  writeRequest("n-1");
  advance(1);
  advance(1);
  advance(1);
  EXPECT_EQ(sessionMessages<SessionMessage::UpdatingHost>().size(), 1u);
  writeRequest("n-2");
  advance(1);
  EXPECT_EQ(sessionMessages<SessionMessage::UpdatingHost>().size(), 2u);
}

TEST_F(SessionModelTest, StatisticsCarryTheDisplaySizeAndTheSessionsHealth) {
  SessionRequest request = validRequest();
  request.experienceMode = DesktopExperienceMode::automatic;
  auto phone = phoneInSession(request);
  advance(1);
  ASSERT_FALSE(network->recorded.empty());
  const SessionStatistics& statistics = network->recorded.back().first;
  EXPECT_EQ(statistics.logicalDisplaySize, (DesktopLogicalSize{1920, 1080}));
  ASSERT_TRUE(statistics.health);
  EXPECT_EQ(statistics.health->captureFrames, 1);
  EXPECT_EQ(statistics.health->failure, std::nullopt);
  EXPECT_TRUE(network->recorded.back().second);
  EXPECT_EQ(model->snapshot().statistics, statistics);
  EXPECT_FALSE(sessionMessages<SessionMessage::Statistics>().empty());
}

// --- Cursor ---------------------------------------------------------------------------

TEST_F(SessionModelTest, TheCursorTickSendsPositionsAndEachNewImageOnce) {
  auto phone = phoneInSession();
  const auto cursorStates = [&] {
    std::vector<CursorState> states;
    for (const auto& c : sessionMessages<SessionMessage::Cursor>()) states.push_back(c.state);
    for (const auto& c : sessionMessages<SessionMessage::CursorPosition>()) states.push_back(c.state);
    return states;
  };
  const auto images = [&] {
    int n = 0;
    for (const auto& s : cursorStates()) n += s.imagePNG ? 1 : 0;
    return n;
  };
  struct Case {
    std::int32_t x, y;
    double px, py;
  };
  for (const Case& c : std::vector<Case>{{-50, 540, 0, 0.5}, {2500, 540, 1, 0.5}, {960, -1, 0.5, 0}}) {
    cursor->location = cursor::PointerLocation{c.x, c.y};
    advance(0.05);
    const auto states = cursorStates();
    ASSERT_FALSE(states.empty());
    EXPECT_DOUBLE_EQ(states.back().point.x, c.px);
    EXPECT_DOUBLE_EQ(states.back().point.y, c.py);
  }
  EXPECT_EQ(images(), 1);
  EXPECT_EQ(cursor->imageReads, 1);
  cursor->change(16, 16, [](std::size_t) { return 0xFF101010u; });
  advance(0.05);
  advance(0.05);
  EXPECT_EQ(images(), 2);
  EXPECT_EQ(cursor->imageReads, 2);

  // Noise does not compress: its PNG is far above the limit, is never sent
  // and not read again while the cursor stays.
  std::uint32_t seed = 1;
  cursor->change(128, 128, [&](std::size_t) {
    seed = seed * 1664525u + 1013904223u;
    return seed | 0xFF000000u;
  });
  advance(0.05);
  advance(0.05);
  EXPECT_EQ(images(), 2);
  EXPECT_EQ(cursor->imageReads, 3);
}

// --- In-session messages ----------------------------------------------------------------

class SessionMessageTest : public SessionModelTest {
 public:
  // The session's callbacks, as the WebRTC session calls them.
  void receive(const SessionMessage& message) { model->rtc()->onMessage(message); }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& s : sessionMessages<SessionMessage::Status>()) out.push_back(s.text);
    return out;
  }
  // An extended session whose capture runs and delivered its first frame.
  void extended(FakeDesktopSignal& phone) {
    ASSERT_NO_FATAL_FAILURE(startExtended(phone, validRequest()));
    firstFrame();
    openChannels();
  }
};

TEST_F(SessionMessageTest, AMessageAfterItsSessionEndedChangesNothing) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  running(*phone);
  const auto oldMessage = model->rtc()->onMessage;
  advance(3);
  start(*phone, validRequest());
  openChannels();
  const MonotonicTime lease = model->sessionLease()->lastActivity();
  advance(2);
  oldMessage(SessionMessage::DecodedFrame{});
  oldMessage(SessionMessage::Heartbeat{});
  loop.runUntilIdle();
  EXPECT_FALSE(model->clientDecodedFrame());
  EXPECT_EQ(model->sessionLease()->lastActivity(), lease);
  EXPECT_TRUE(sessionMessages<SessionMessage::Heartbeat>().empty());
  // The current session's own messages count.
  receive(SessionMessage::DecodedFrame{});
  EXPECT_TRUE(model->clientDecodedFrame());
  EXPECT_EQ(model->sessionLease()->lastActivity(), loop.now());
}

TEST_F(SessionMessageTest, AHeartbeatIsAnsweredEvenWithoutAnActivePeer) {
  auto phone = phoneInSession();
  phone->close();
  loop.runUntilIdle();
  ASSERT_FALSE(model->activePeer());
  receive(SessionMessage::Heartbeat{});
  loop.runUntilIdle();
  EXPECT_EQ(sessionMessages<SessionMessage::Heartbeat>().size(), 1u);
  EXPECT_EQ(lockedUse->calls.back(), "noteMediaAlive");
}

TEST_F(SessionMessageTest, InputCountsEveryPacketAndNotesAllButMoves) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  const Uuid session = running(*phone);
  openChannels();
  const MonotonicTime before = model->lastInputAt();
  advance(1);
  receive(SessionMessage::Input{InputPacket{.sessionID = session, .sequence = 1,
                                            .event = InputEvent::Move{NormalizedPoint{0.5, 0.5}}}});
  EXPECT_EQ(model->lastInputAt(), before) << "moves do not count as input";
  receive(SessionMessage::Input{InputPacket{.sessionID = session, .sequence = 1,
                                            .event = InputEvent::Key{.hid = 0x04, .down = true}}});
  EXPECT_EQ(model->lastInputAt(), loop.now());
  EXPECT_EQ(model->inputCount(), 2);
  // A packet of another session is refused with the injector's text.
  receive(SessionMessage::Input{InputPacket{.sessionID = Uuid::random(), .sequence = 2,
                                            .event = InputEvent::Key{.hid = 0x04, .down = false}}});
  loop.runUntilIdle();
  EXPECT_EQ(model->inputCount(), 3);
  EXPECT_EQ(statuses(), std::vector<std::string>{"Reconnect."});
}

TEST_F(SessionMessageTest, PrivacySwitchesThePhysicalDisplaysOffOnlyWhenEverythingAllows) {
  struct Case {
    const char* name;
    bool extend;
    bool framed;
    bool keepDisplays;
    bool privacyFirst;
  };
  for (const Case& c : std::vector<Case>{{"mirror", false, true, false, false},
                                         {"before the first frame", true, false, false, false},
                                         {"HX_KEEP_DISPLAYS=1", true, true, true, false},
                                         {"already private", true, true, false, true}}) {
    SCOPED_TRACE(c.name);
    make();
    auto phone = connect(sessionDevice("p1", "Phone"));
    if (c.extend) {
      SessionRequest request = validRequest();
      request.placement = DesktopPlacement::extend;
      source->displayList.push_back({});
      start(*phone, request);
      const std::uint32_t id = model->display()->displayID();
      const auto info = server->display(id);
      ASSERT_TRUE(info);
      source->displayList.back() = capture::Display{id, {double(info->bounds.x), 0, double(info->bounds.width),
                                                         double(info->bounds.height)}, false};
      advance(0.5);
      if (c.framed) firstFrame();
    } else {
      running(*phone);
    }
    openChannels();
    if (c.privacyFirst) {
      receive(SessionMessage::EnablePrivacy{});
      ASSERT_TRUE(model->snapshot().privacyActive);
    }
    if (c.keepDisplays) ::setenv(HostModel::kKeepDisplaysVariable, "1", 1);
    const auto sentBefore = sessionMessages<SessionMessage::DisplayConfirmationRequired>().size();
    const bool privateBefore = model->snapshot().privacyActive;
    receive(SessionMessage::EnablePrivacy{});
    ::unsetenv(HostModel::kKeepDisplaysVariable);
    loop.runUntilIdle();
    EXPECT_EQ(sessionMessages<SessionMessage::DisplayConfirmationRequired>().size(), sentBefore);
    EXPECT_EQ(model->snapshot().privacyActive, privateBefore);
    EXPECT_TRUE(statuses().empty());
  }
}

TEST_F(SessionMessageTest, PrivacyAsksForConfirmationWhichTimesOutAfter15Seconds) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  // Half way between ticks, so the deadline passes before the tick that
  // would restore the displays.
  advance(0.5);
  extended(*phone);
  receive(SessionMessage::EnablePrivacy{});
  loop.runUntilIdle();
  EXPECT_TRUE(model->snapshot().privacyActive);
  EXPECT_TRUE(model->display()->physicalDisplaysDisabled());
  EXPECT_EQ(sessionMessages<SessionMessage::DisplayConfirmationRequired>().size(), 1u);
  EXPECT_NE(model->displayAssertion(), 0u);
  EXPECT_EQ(displaySleep->held.size(), 1u) << "the screen is kept awake";
  const auto phase = model->safety().phase();
  advance(15.1);
  ASSERT_EQ(model->safety().phase(), phase) << "no tick between the deadline and the confirmation";
  receive(SessionMessage::ConfirmDisplay{});
  loop.runUntilIdle();
  EXPECT_EQ(statuses(), std::vector<std::string>{"Display confirmation timed out."});
  EXPECT_EQ(model->safety().phase(), phase);
  // The next tick gives the displays back.
  advance(1);
  EXPECT_FALSE(model->snapshot().privacyActive);
  EXPECT_FALSE(model->display()->physicalDisplaysDisabled());
  EXPECT_TRUE(displaySleep->held.empty());
}

TEST_F(SessionMessageTest, MissionControlAnswersWhyItCannotOpen) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  const Uuid session = running(*phone);
  openChannels();
  receive(SessionMessage::OpenMissionControl{Uuid::random(), 0});
  receive(SessionMessage::OpenMissionControl{session, 0});
  lockedUse->protecting = true;
  receive(SessionMessage::OpenMissionControl{session, 0});
  loop.runUntilIdle();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Reconnect.", "Window overview unavailable.",
                                                  "Not available in a private session."}));
}

TEST_F(SessionMessageTest, ConnectionStatesShowInTheStatusAndAFailureEndsTheSession) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  running(*phone);
  model->rtc()->onState(webrtc::PeerConnectionState::disconnected);
  EXPECT_EQ(model->snapshot().status, "Reconnecting");
  model->rtc()->onState(webrtc::PeerConnectionState::connected);
  EXPECT_EQ(model->snapshot().status, "Connected to Phone");
  model->rtc()->onState(webrtc::PeerConnectionState::failed);
  EXPECT_FALSE(model->currentSession());
}

TEST_F(SessionMessageTest, AClosedControlChannelOrAnErrorEndsTheSession) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  running(*phone);
  auto injector = model->injector();
  model->rtc()->onControlClosed();
  EXPECT_FALSE(model->currentSession());
  EXPECT_FALSE(model->injector());
  running(*phone);
  model->rtc()->onError("Media error.");
  EXPECT_FALSE(model->currentSession());
  EXPECT_EQ(model->snapshot().error, "Media error.");
}

TEST_F(SessionMessageTest, FollowingTheSimulatorWithoutOneSaysSo) {
  SessionRequest request = validRequest();
  request.followIPhoneSimulator = false;
  auto phone = phoneInSession(request);
  receive(SessionMessage::FollowIPhoneSimulator{true});
  loop.runUntilIdle();
  receive(SessionMessage::SelectSimulatorWindow{std::string("iPhone16,1")});
  loop.runUntilIdle();
  receive(SessionMessage::FollowIPhoneSimulator{false});
  loop.runUntilIdle();
  EXPECT_EQ(lookups, (std::vector<std::optional<std::string>>{std::nullopt, std::string("iPhone16,1")}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Start a simulator first.", "Start a simulator first."}));
  EXPECT_FALSE(model->simulatorWindow());
}

// --- Clipboard ----------------------------------------------------------------------------

class SessionClipboardTest : public SessionMessageTest {
 public:
  SessionRequest v2() {
    SessionRequest request = validRequest();
    request.interactiveChannelsV2 = true;
    return request;
  }
  std::string sentText() {
    std::string text;
    for (const auto& m : sessionMessages<SessionMessage::Clipboard>()) {
      text.append(m.chunk.data.begin(), m.chunk.data.end());
    }
    return text;
  }
  std::vector<std::size_t> sentChunkSizes() {
    std::vector<std::size_t> sizes;
    for (const auto& m : sessionMessages<SessionMessage::Clipboard>()) sizes.push_back(m.chunk.data.size());
    return sizes;
  }
  void nonMoveInput(const Uuid& session) {
    model->rtc()->onInputActivity(RTCSession::InputActivity{.packets = 1, .beyondPointerMoves = true});
    (void)session;
  }
};

TEST_F(SessionClipboardTest, TheDevicesTextLandsOnTheClipboardIsAcknowledgedAndNeverSentBack) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  const Uuid session = running(*phone, v2());
  openChannels();
  const std::string text(4096 * 2 + 100, 'q');
  const auto chunks = ClipboardAssembler::split(text, 4096);
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& chunk : chunks) receive(SessionMessage::Clipboard{chunk});
  loop.runUntilIdle();
  EXPECT_EQ(pasteboard.text(), text);
  const auto acks = sessionMessages<SessionMessage::ClipboardAcknowledged>();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].id, chunks[0].id);
  // Neither the watch (recent input) nor a request sends it back.
  nonMoveInput(session);
  advance(1);
  receive(SessionMessage::RequestClipboard{});
  loop.runUntilIdle();
  EXPECT_TRUE(sessionMessages<SessionMessage::Clipboard>().empty());
}

TEST_F(SessionClipboardTest, ACopyHereIsPushedOnlyWithin8SecondsOfInputBeyondMoves) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  const Uuid session = running(*phone);
  openChannels();
  pasteboard.copyText("without input");
  advance(1);
  EXPECT_TRUE(sessionMessages<SessionMessage::Clipboard>().empty());

  model->rtc()->onInputActivity(RTCSession::InputActivity{.packets = 4, .beyondPointerMoves = false});
  pasteboard.copyText("after moves only");
  advance(1);
  EXPECT_TRUE(sessionMessages<SessionMessage::Clipboard>().empty());

  nonMoveInput(session);
  advance(7);
  pasteboard.copyText("within 8 s");
  advance(1);
  EXPECT_EQ(sentText(), "within 8 s");
  advance(1);
  EXPECT_EQ(sessionMessages<SessionMessage::Clipboard>().size(), 1u) << "pushed once";
  pasteboard.copyText("too late");
  advance(1);
  EXPECT_EQ(sentText(), "within 8 s");
}

TEST_F(SessionClipboardTest, ARequestSendsTextInChunksOrRefersFilesToExplicitTransfer) {
  for (const bool interactiveV2 : {true, false}) {
    SCOPED_TRACE(interactiveV2);
    SessionRequest request = interactiveV2 ? v2() : validRequest();
    auto phone = phoneInSession(request);
    const std::string text(30000, 't');
    pasteboard.copyText(text);
    receive(SessionMessage::RequestClipboard{});
    loop.runUntilIdle();
    const std::size_t size = interactiveV2 ? 4096 : 24576;
    const auto sizes = sentChunkSizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0], size);
    EXPECT_EQ(sentText(), text);
  }
  // Copied files while the device moves files itself.
  SessionRequest request = v2();
  request.explicitFileTransfer = true;
  auto phone = phoneInSession(request);
  pasteboard.copyFiles({folder / "a.txt"}, std::string("a.txt"));
  receive(SessionMessage::RequestClipboard{});
  loop.runUntilIdle();
  EXPECT_EQ(statuses(), std::vector<std::string>{"Use Send files to transfer."});
  EXPECT_TRUE(sessionMessages<SessionMessage::Clipboard>().empty());
}

TEST_F(SessionClipboardTest, AnInjectedCopyThatChangesTheClipboardWithinTwoSecondsIsSent) {
  auto phone = phoneInSession();
  // The device's Control+C, through the injector as it comes.
  std::uint64_t sequence = 0;
  const auto injectedCopy = [&] {
    for (const bool down : {true, false}) {
      model->injector()->enqueue(InputPacket{.sessionID = *model->currentSession(),
                                             .sequence = ++sequence,
                                             .event = InputEvent::Key{.hid = 0x06, .down = down,
                                                                      .modifiers = KeyModifiers::control}});
    }
    loop.runUntilIdle();
  };
  // Nothing changes: nothing is sent.
  injectedCopy();
  advance(2.5);
  EXPECT_TRUE(sessionMessages<SessionMessage::Clipboard>().empty());
  // The application copies 1.5 s after the chord.
  injectedCopy();
  advance(1.5);
  pasteboard.copyText("copied remotely");
  advance(0.1);
  EXPECT_EQ(sentText(), "copied remotely");
}

TEST_F(SessionClipboardTest, DownloadingTheSelectionNeedsAFileManagerInFront) {
  auto phone = phoneInSession();
  const Uuid transfer = Uuid::random();
  receive(SessionMessage::DownloadSelection{transfer});
  loop.runUntilIdle();
  EXPECT_EQ(statuses(), std::vector<std::string>{"Update the app."}) << "no clipboard stream";

  make();
  auto tablet = connect(sessionDevice("p2", "Tablet"));
  SessionRequest request = v2();
  request.clipboardFiles = true;
  request.clipboardStreaming = true;
  running(*tablet, request);
  openChannels();
  sink->take();
  receive(SessionMessage::DownloadSelection{transfer});
  loop.runUntilIdle();
  const auto frames = sessionMessages<SessionMessage::FileStream>();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].stream, transfer);
  EXPECT_TRUE(frames[0].frame.is<ClipboardStreamFrame::Cancel>());
  EXPECT_EQ(statuses(), std::vector<std::string>{"Select a file in the file manager first."});
  EXPECT_TRUE(sink->take().empty()) << "no key pressed";
}

TEST_F(SessionClipboardTest, TheFileManagersSelectionIsCopiedAndStreamed) {
  SessionRequest request = v2();
  request.clipboardFiles = true;
  request.clipboardStreaming = true;
  auto phone = phoneInSession(request);
  windows->windows = {WindowInfo{.number = 7, .ownerIdentifier = "Thunar", .onScreen = true},
                      WindowInfo{.number = 8, .ownerIdentifier = "XTerm", .onScreen = true}};
  std::filesystem::create_directories(folder / "picked");
  for (const char* name : {"one.txt", "two.txt"}) std::ofstream(folder / "picked" / name) << name;

  // Another window in front: refused, no key pressed.
  windows->active = 8;
  sink->take();
  const Uuid refused = Uuid::random();
  receive(SessionMessage::DownloadSelection{refused});
  loop.runUntilIdle();
  EXPECT_TRUE(sink->take().empty());
  EXPECT_EQ(statuses(), std::vector<std::string>{"Select a file in the file manager first."});

  // The file manager in front: the copy chord, then its files go out.
  windows->active = 7;
  const Uuid transfer = Uuid::random();
  receive(SessionMessage::DownloadSelection{transfer});
  loop.runUntilIdle();
  EXPECT_FALSE(sink->take().empty()) << "the copy chord was pressed";
  advance(0.2);
  pasteboard.copyFiles({folder / "picked" / "one.txt", folder / "picked" / "two.txt"});
  advance(0.05);
  bool started = false;
  for (const auto& frame : sessionMessages<SessionMessage::FileStream>()) {
    if (frame.stream != transfer) continue;
    if (const auto* start = frame.frame.get<ClipboardStreamFrame::Start>()) {
      started = true;
      EXPECT_EQ(start->names, (std::vector<std::string>{"one.txt", "two.txt"}));
    }
  }
  EXPECT_TRUE(started);

  // No copy within 60 checks: cancel, then the text.
  const Uuid unanswered = Uuid::random();
  receive(SessionMessage::DownloadSelection{unanswered});
  advance(0.05 * 58);  // 59 checks so far: the 60th comes 50 ms later
  EXPECT_EQ(statuses().size(), 1u) << ::testing::PrintToString(statuses());
  advance(0.1);
  std::vector<SessionMessage::FileStream> cancels;
  for (const auto& frame : sessionMessages<SessionMessage::FileStream>()) {
    if (frame.stream == unanswered && frame.frame.is<ClipboardStreamFrame::Cancel>()) cancels.push_back(frame);
  }
  EXPECT_EQ(cancels.size(), 1u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Select a file in the file manager first.", "Select a file in the file manager first."}));
}

TEST_F(SessionClipboardTest, PullingTheSelectionCopiesItInTheFileManagerFirst) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  running(*phone);
  windows->windows = {WindowInfo{.number = 7, .ownerIdentifier = "org.gnome.Nautilus", .onScreen = true}};
  const auto pull = [&](std::function<void()> meanwhile) {
    std::optional<std::vector<std::filesystem::path>> selected;
    auto& files = live->files();
    spawn(loop, "pull the selection", [&]() -> Task<void> {
      auto task = files.resolveRemoteSelection();
      selected = co_await std::move(task);
    });
    loop.runUntilIdle();
    meanwhile();
    for (int i = 0; i < 50 && !selected; ++i) advance(0.05);
    return selected.value_or(std::vector<std::filesystem::path>{"not answered"});
  };
  // Another window in front: nothing, and no key.
  sink->take();
  EXPECT_TRUE(pull([] {}).empty());
  EXPECT_TRUE(sink->take().empty());
  // The file manager copies its selection 0.5 s after the chord.
  windows->active = 7;
  const auto selected = pull([&] {
    advance(0.5);
    pasteboard.copyFiles({"/home/ada/one.txt", "/home/ada/two.txt"});
  });
  EXPECT_EQ(selected, (std::vector<std::filesystem::path>{"/home/ada/one.txt", "/home/ada/two.txt"}));
  EXPECT_FALSE(sink->take().empty());
}

// --- Simulator following -----------------------------------------------------------------

// The same exchanges with the X server's clipboard, xclip as the other
// application, XTest input and stand-in application windows. The model's
// clock stays virtual; what other processes do is waited for in real time.
class SessionClipboardOnXvfb : public SessionClipboardTest {
 public:
  void SetUp() override {
    if (!test::XvfbDisplay::available() || !test::xclipAvailable()) GTEST_SKIP() << "needs Xvfb and xclip";
    xvfb.emplace();
    xboard.emplace(xvfb->name());
    board = &*xboard;
    windowList = std::make_shared<X11WindowList>(xvfb->name());
    realSink = [name = xvfb->name()]() -> std::shared_ptr<input::EventSink> {
      return input::XTestEventSink::open(name);
    };
  }
  void TearDown() override { model.reset(); }

  const std::string& display() const { return xvfb->name(); }
  // Another application's copy, kept until the next one takes over.
  void copyElsewhere(const std::string& data, const std::string& target = "UTF8_STRING") {
    const std::int64_t before = xboard->changeCount();
    copies.push_back(std::make_unique<test::XclipCopy>(display(), data, target));
    ASSERT_TRUE(test::waitUntil([&] { return xboard->changeCount() != before; }));
  }
  // Lets the clipboard's thread and other processes answer, without the
  // model's clock moving.
  void settle(double seconds = 0.3) { loop.runUntil([] { return false; }, Seconds(seconds)); }
  bool within(const std::function<bool()>& done) { return loop.runUntil(done, Seconds(20)); }
  // Real and model time in step, 50 ms each, while another application
  // answers the model's checks; false after three seconds of both.
  bool checkedUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 60; ++i) {
      if (done()) return true;
      settle(0.05);
      advance(0.05);
    }
    return done();
  }

  std::optional<test::XvfbDisplay> xvfb;
  std::optional<X11Pasteboard> xboard;
  std::vector<std::unique_ptr<test::XclipCopy>> copies;
};

TEST_F(SessionClipboardOnXvfb, TheDevicesTextIsWhatXclipPastesAndNeverComesBack) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  const Uuid session = running(*phone, v2());
  openChannels();
  const std::string text = std::string(4096 * 2, 'q') + "\u00e9t\u00e9";
  const auto chunks = ClipboardAssembler::split(text, 4096);
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& chunk : chunks) receive(SessionMessage::Clipboard{chunk});
  loop.runUntilIdle();
  EXPECT_EQ(test::xclipPaste(display()), text);
  ASSERT_EQ(sessionMessages<SessionMessage::ClipboardAcknowledged>().size(), 1u);
  nonMoveInput(session);
  advance(1);
  receive(SessionMessage::RequestClipboard{});
  settle();
  advance(0.3);
  settle();
  EXPECT_TRUE(sessionMessages<SessionMessage::Clipboard>().empty());
}

TEST_F(SessionClipboardOnXvfb, AnotherApplicationsCopyIsPushedOnlyWithin8SecondsOfInputBeyondMoves) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  const Uuid session = running(*phone);
  openChannels();
  copyElsewhere("without input");
  advance(1);
  settle();
  EXPECT_TRUE(sessionMessages<SessionMessage::Clipboard>().empty());

  model->rtc()->onInputActivity(RTCSession::InputActivity{.packets = 4, .beyondPointerMoves = false});
  copyElsewhere("after moves only");
  advance(1);
  settle();
  EXPECT_TRUE(sessionMessages<SessionMessage::Clipboard>().empty());

  nonMoveInput(session);
  advance(7);
  copyElsewhere("within 8 s");
  advance(0.3);
  EXPECT_TRUE(within([&] { return sentText() == "within 8 s"; })) << sentText();
  advance(1);
  settle();
  EXPECT_EQ(sessionMessages<SessionMessage::Clipboard>().size(), 1u) << "pushed once";
  copyElsewhere("too late");
  advance(1);
  settle();
  EXPECT_EQ(sentText(), "within 8 s");
}

TEST_F(SessionClipboardOnXvfb, ARequestSendsTextInChunksOrRefersCopiedFilesToExplicitTransfer) {
  const std::string text(30000, 't');
  copyElsewhere(text);
  for (const bool interactiveV2 : {true, false}) {
    SCOPED_TRACE(interactiveV2);
    auto phone = phoneInSession(interactiveV2 ? v2() : validRequest());
    receive(SessionMessage::RequestClipboard{});
    EXPECT_TRUE(within([&] { return sentText() == text; }));
    const auto sizes = sentChunkSizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0], interactiveV2 ? 4096u : 24576u);
  }
  SessionRequest request = v2();
  request.explicitFileTransfer = true;
  auto phone = phoneInSession(request);
  copyElsewhere(test::XFileManagerWindow::copiedFiles({(folder / "a.txt").string()}), "x-special/gnome-copied-files");
  receive(SessionMessage::RequestClipboard{});
  EXPECT_TRUE(within([&] { return !statuses().empty(); }));
  EXPECT_EQ(statuses(), std::vector<std::string>{"Use Send files to transfer."});
  EXPECT_TRUE(sessionMessages<SessionMessage::Clipboard>().empty());
}

TEST_F(SessionClipboardOnXvfb, AnInjectedControlCThatChangesTheClipboardIsSent) {
  auto phone = phoneInSession();
  test::XFileManagerWindow editor(display(), "XTerm");
  editor.copiesOnControlC("copied remotely", "UTF8_STRING");
  const std::int64_t before = xboard->changeCount();
  std::uint64_t sequence = 0;
  for (const bool down : {true, false}) {
    model->injector()->enqueue(InputPacket{.sessionID = *model->currentSession(),
                                           .sequence = ++sequence,
                                           .event = InputEvent::Key{.hid = 0x06, .down = down,
                                                                    .modifiers = KeyModifiers::control}});
  }
  loop.runUntilIdle();
  ASSERT_TRUE(test::waitUntil([&] { return xboard->changeCount() != before; })) << "the window copied";
  EXPECT_EQ(editor.copyChords(), 1);
  advance(0.05);
  EXPECT_TRUE(within([&] { return sentText() == "copied remotely"; })) << sentText();
}

TEST_F(SessionClipboardOnXvfb, TheFileManagersSelectionIsCopiedOnlyWhenItIsActive) {
  SessionRequest request = v2();
  request.clipboardFiles = true;
  request.clipboardStreaming = true;
  auto phone = phoneInSession(request);
  std::filesystem::create_directories(folder / "picked");
  for (const char* name : {"one.txt", "two.txt"}) std::ofstream(folder / "picked" / name) << name;
  const std::vector<std::filesystem::path> picked{folder / "picked" / "one.txt", folder / "picked" / "two.txt"};
  test::XFileManagerWindow thunar(display(), "Thunar");
  thunar.copiesOnControlC(test::XFileManagerWindow::copiedFiles({picked[0].string(), picked[1].string()}),
                          "x-special/gnome-copied-files");
  test::XFileManagerWindow terminal(display(), "XTerm");
  const auto streamFrames = [&](const Uuid& stream) {
    std::vector<ClipboardStreamFrame> out;
    for (const auto& frame : sessionMessages<SessionMessage::FileStream>()) {
      if (frame.stream == stream) out.push_back(frame.frame);
    }
    return out;
  };

  // Another window active: cancelled, and no key reaches anyone.
  const Uuid refused = Uuid::random();
  receive(SessionMessage::DownloadSelection{refused});
  loop.runUntilIdle();
  settle();
  ASSERT_EQ(streamFrames(refused).size(), 1u);
  EXPECT_TRUE(streamFrames(refused)[0].is<ClipboardStreamFrame::Cancel>());
  EXPECT_EQ(statuses(), std::vector<std::string>{"Select a file in the file manager first."});
  EXPECT_EQ(thunar.copyChords() + terminal.copyChords(), 0);

  // The file manager active: pulling the selection copies it there.
  thunar.activate();
  std::optional<std::vector<std::filesystem::path>> selected;
  spawn(loop, "pull the selection", [&]() -> Task<void> {
    auto task = live->files().resolveRemoteSelection();
    selected = co_await std::move(task);
  });
  ASSERT_TRUE(checkedUntil([&] { return selected.has_value(); }));
  EXPECT_EQ(*selected, picked);
  EXPECT_EQ(thunar.copyChords(), 1);

  // Downloading copies the selection again, and both files stream out.
  const Uuid transfer = Uuid::random();
  const std::int64_t before = xboard->changeCount();
  receive(SessionMessage::DownloadSelection{transfer});
  loop.runUntilIdle();
  ASSERT_TRUE(test::waitUntil([&] { return xboard->changeCount() != before; })) << "Thunar copied";
  EXPECT_EQ(thunar.copyChords(), 2);
  std::vector<std::string> names;
  EXPECT_TRUE(checkedUntil([&] {
    for (const auto& frame : streamFrames(transfer)) {
      if (const auto* start = frame.get<ClipboardStreamFrame::Start>()) names = start->names;
    }
    return !names.empty();
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "two.txt"}));

  // A file manager that copies nothing: after 60 checks, cancelled.
  thunar.copiesOnControlC("", "");
  const Uuid unanswered = Uuid::random();
  receive(SessionMessage::DownloadSelection{unanswered});
  loop.runUntilIdle();
  ASSERT_TRUE(test::waitUntil([&] { return thunar.copyChords() == 3; }));
  advance(0.05 * 61);
  settle();
  ASSERT_FALSE(streamFrames(unanswered).empty());
  EXPECT_TRUE(streamFrames(unanswered).back().is<ClipboardStreamFrame::Cancel>());
  EXPECT_EQ(statuses().back(), "Select a file in the file manager first.");
  EXPECT_EQ(statuses().size(), 2u);
}

class SimulatorFollowingTest : public SessionMessageTest {
 public:
  static SimulatorWindow simulatorAt(double x, double width = 400, const std::string& orientation = "portrait",
                                     std::uint32_t id = 90) {
    return SimulatorWindow{.id = id,
                           .pid = 4321,
                           .frame = {x, 100, width, 800},
                           .screen = {x + 20, 140, width - 40, 720},
                           .deviceID = Uuid::parse("11111111-2222-3333-4444-555555555555").value(),
                           .developerDirectory = "/Applications/Xcode.app/Contents/Developer",
                           .orientation = orientation};
  }
  // The immediate capture restarts so far: one per switch of the target.
  int switches() {
    int n = 0;
    for (const bool immediate : model->captureRestarts()) n += immediate ? 1 : 0;
    return n;
  }
  void follow(FakeDesktopSignal& phone) {
    SessionRequest request = validRequest();
    request.followIPhoneSimulator = true;
    running(phone, request);
    openChannels();
    receive(SessionMessage::FollowIPhoneSimulator{true});
    loop.runUntilIdle();
  }
};

TEST_F(SimulatorFollowingTest, OnlyARealChangeOfTheWindowSwitchesTheCapture) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  simulatorScript = {simulatorAt(10)};
  follow(*phone);
  ASSERT_TRUE(model->simulatorWindow());
  EXPECT_EQ(switches(), 1);
  receive(SessionMessage::FollowIPhoneSimulator{true});
  advance(0.75);
  EXPECT_EQ(switches(), 1) << "following twice is following once";
  struct Step {
    const char* name;
    SimulatorWindow window;
    int switches;
  };
  for (const Step& step : std::vector<Step>{{"moved", simulatorAt(300), 1},
                                            {"turned", simulatorAt(300, 400, "landscapeLeft"), 2},
                                            {"resized", simulatorAt(300, 500, "landscapeLeft"), 3},
                                            {"replaced", simulatorAt(300, 500, "landscapeLeft", 91), 4}}) {
    SCOPED_TRACE(step.name);
    simulatorScript = {step.window};
    advance(0.75);
    EXPECT_EQ(switches(), step.switches);
  }
}

TEST_F(SimulatorFollowingTest, AWindowMissingTwiceEndsFollowingSilently) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  simulatorScript = {simulatorAt(10), std::nullopt, simulatorAt(10), std::nullopt, std::nullopt};
  follow(*phone);
  ASSERT_TRUE(model->simulatorWindow());
  advance(0.75);
  EXPECT_TRUE(model->simulatorWindow()) << "missing once is kept";
  advance(0.75);
  advance(0.75);
  EXPECT_TRUE(model->simulatorWindow());
  advance(0.75);
  EXPECT_FALSE(model->simulatorWindow()) << "missing twice in a row";
  EXPECT_TRUE(statuses().empty());
  const auto looked = lookups.size();
  advance(2);
  EXPECT_EQ(lookups.size(), looked) << "the monitor ended";
}

TEST_F(SimulatorFollowingTest, PrivacyOrProtectionEndFollowingAndRefuseIt) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  simulatorScript = {simulatorAt(10)};
  follow(*phone);
  ASSERT_TRUE(model->simulatorWindow());
  lockedUse->protecting = true;
  advance(0.75);
  EXPECT_FALSE(model->simulatorWindow());
  receive(SessionMessage::FollowIPhoneSimulator{true});
  loop.runUntilIdle();
  EXPECT_EQ(statuses(), std::vector<std::string>{"Can't switch to Simulator right now."});
}

TEST_F(SimulatorFollowingTest, WithoutADigitizerCaptureReturnsToTheDesktop) {
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  digitizersWork = false;
  simulatorScript = {simulatorAt(10), std::nullopt, std::nullopt};
  follow(*phone);
  advance(0.3);  // the immediate restart for the window
  EXPECT_GE(targetsMade, 1);
  EXPECT_EQ(model->snapshot().error, "Simulator not ready.");
  EXPECT_FALSE(model->simulatorWindow());
  EXPECT_EQ(statuses(), std::vector<std::string>{"Returning to desktop."});
  advance(0.3);
  EXPECT_TRUE(model->currentSession()) << "the whole display is captured again";
}

TEST_F(SimulatorFollowingTest, AnInterruptedDigitizerIsRebuiltOnTheNextCheck) {
  const SimulatorWindow window = simulatorAt(10);
  test::FakeSimulatorRuntime runtime;
  auto device = std::make_shared<test::FakeSimulatorDevice>();
  device->service = (folder / "digitizer.sock").string();
  runtime.devices[window.deviceID] = device;
  auto service = std::make_unique<test::FakeDigitizerService>(*device->service, test::FakeDigitizerService::Answer::dictionary);
  targetMaker = SimulatorDigitizerTarget::maker(loop, runtime, windows);
  make();
  auto phone = connect(sessionDevice("p1", "Phone"));
  simulatorScript = {window};
  follow(*phone);
  advance(0.3);  // the immediate restart for the window
  ASSERT_TRUE(loop.runUntil([&] { return targetsReady == 1; }));
  loop.runUntilIdle();
  EXPECT_EQ(switches(), 1);
  advance(0.75);
  EXPECT_EQ(switches(), 1) << "a working digitizer is kept";

  service->hangUp();
  ASSERT_TRUE(loop.runUntil([&] { return model->injector()->isDigitizerInterrupted(); }));
  service.reset();
  std::filesystem::remove(*device->service);
  service = std::make_unique<test::FakeDigitizerService>(*device->service, test::FakeDigitizerService::Answer::dictionary);
  advance(0.75);
  EXPECT_EQ(switches(), 2) << "the same window, switched to anew";
  advance(0.3);
  ASSERT_TRUE(loop.runUntil([&] { return targetsReady == 2; }));
  loop.runUntilIdle();
  EXPECT_FALSE(model->injector()->isDigitizerInterrupted());
  EXPECT_EQ(service->count(), 1u) << "the new digitizer probed the service";
  EXPECT_TRUE(model->simulatorWindow());
}

}  // namespace
}  // namespace hx
