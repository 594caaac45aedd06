// The host model's peers: the greeting, every signal a device sends, the
// session's teardown, giving the displays back, and display changes. On a
// manual loop with every part faked; the display server is in memory and the
// WebRTC session runs on the fake engine.

#include <gtest/gtest.h>

#include <deque>

#include "host/model/host_model.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/runtime/manual_event_loop.h"
#include "platform/display/display_change_watch.h"
#include "platform/display/randr_display_server.h"
#include "tests/support/fake_display_server.h"
#include "tests/support/fake_host_service.h"
#include "tests/support/fake_login_item.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/fake_permission_probe.h"
#include "tests/support/fake_system_power.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

using test::FakeDesktopSignal;

DeviceIdentity phone(const std::string& id, const std::string& name) {
  return DeviceIdentity{.id = id, .name = name, .hardwareModel = std::nullopt, .publicKey = Bytes(65, 4)};
}

SessionMessage decodedSessionMessage(const test::FakeDataChannel::Sent& sent) {
  return SessionMessage::fromDataChannel(
      std::string_view(reinterpret_cast<const char*>(sent.data.data()), sent.data.size()));
}

class PeerModelTest : public ::testing::Test {
 protected:
  PeerModelTest() : defaults(folder / "user-defaults.json") {
    defaults.setString(HostModel::kAddressKey, "https://relay.example.com");
    server->addPhysical("DP-1", 0, 0, 1920, 1080);
    server->addPhysical("HDMI-1", 1920, 0, 1280, 1024);
  }

  // A started model whose relay is ready.
  void make() {
    auto probe = std::make_unique<test::FakePermissionProbe>();
    auto lockedUse = std::make_unique<test::FakeHostLockedUse>();
    auto network = std::make_unique<test::FakeNetworkStatusModel>();
    auto guide = std::make_unique<test::FakePermissionGuide>();
    auto power = std::make_unique<test::FakeSystemPower>();
    this->probe = probe.get();
    this->lockedUse = lockedUse.get();
    this->network = network.get();
    this->guide = guide.get();
    this->power = power.get();
    HostModel::Parts parts{
        .folders = Folders{folder / "data", folder / "run", folder / "Downloads", folder / "Documents",
                           folder / "config"},
        .defaults = defaults,
        .loginItem = std::make_unique<test::FakeLoginItem>(),
        .power = std::move(power),
        .permissions = std::move(probe),
        .lockedUse = std::move(lockedUse),
        .network = std::move(network),
        .permissionGuide = std::move(guide),
        .pasteboard = &pasteboard,
        .displayServer = realDisplays ? std::shared_ptr<display::DisplayServer>(realDisplays) : server,
        .activateCodex = [] {},
        .makeService = [this](const Url& url, const std::string& token) -> std::unique_ptr<HostService> {
          made.push_back({.address = url.text, .token = token});
          auto service = std::make_unique<test::FakeHostService>(made.back());
          live = service.get();
          return service;
        },
        .overviewAvailable = true,
        .simulatorWindowsAvailable = true,
        .terminalAvailable = [] { return true; },
        .hevcEncoderAvailable = [this] { return hevc; },
        .hostName = [this] { return hostName; },
        .desktop = {.screenState = [] { return DesktopLockState::unlocked; }},
    };
    model = std::make_unique<HostModel>(loop, std::move(parts));
    loop.runUntilIdle();
    ASSERT_TRUE(live);
    live->ready();
  }

  // A new channel of `device`, greeted by the model.
  std::shared_ptr<FakeDesktopSignal> connect(const DeviceIdentity& device) {
    auto signal = std::make_shared<FakeDesktopSignal>(device);
    live->onPeer(signal);
    return signal;
  }

  // A session of `peer`'s device as acceptance leaves it, with a WebRTC
  // session on the fake engine.
  Uuid adopt(const FakeDesktopSignal& peer, DesktopPlacement placement = DesktopPlacement::mirror,
             std::uint32_t displayID = 0, bool privacy = false) {
    RTCSession::Dependencies dependencies;
    dependencies.factory = factory;
    dependencies.videoQueue = &loop;
    rtc = RTCSession::create(loop, RTCSession::Options{}, dependencies);
    pc = factory->connections.back();
    for (const auto& c : pc->channels) c->setState(webrtc::DataChannelState::open);
    loop.runUntilIdle();
    const Uuid session = Uuid::random();
    model->adoptSession({.sessionID = session,
                         .peer = peer.id(),
                         .placement = placement,
                         .displayID = displayID,
                         .capturedMode = CapturedDisplayMode{1280, 800, true},
                         .privacy = privacy,
                         .rtc = rtc});
    return session;
  }

  // The status texts the session sent on its control channel.
  std::vector<std::string> sessionStatuses() {
    std::vector<std::string> texts;
    for (const auto& sent : pc->channel("control-v1")->sent) {
      const SessionMessage message = decodedSessionMessage(sent);
      if (const auto* status = message.get<SessionMessage::Status>()) texts.push_back(status->text);
    }
    return texts;
  }

  test::TempFolder folder;
  JsonFileUserDefaults defaults;
  ManualEventLoop loop;
  test::FakePasteboard pasteboard;
  std::shared_ptr<test::FakeDisplayServer> server = std::make_shared<test::FakeDisplayServer>();
  // An X server's displays instead of the fake's.
  std::shared_ptr<display::RandrDisplayServer> realDisplays;
  std::shared_ptr<test::FakePeerConnectionFactory> factory = std::make_shared<test::FakePeerConnectionFactory>(loop);
  bool hevc = true;
  std::string hostName = "Studio";

  test::FakePermissionProbe* probe = nullptr;
  test::FakeHostLockedUse* lockedUse = nullptr;
  test::FakeNetworkStatusModel* network = nullptr;
  test::FakePermissionGuide* guide = nullptr;
  test::FakeSystemPower* power = nullptr;
  std::deque<test::FakeHostService::Record> made;
  test::FakeHostService* live = nullptr;
  std::unique_ptr<HostModel> model;
  std::shared_ptr<RTCSession> rtc;
  std::shared_ptr<test::FakePeerConnection> pc;
};

// --- The greeting -------------------------------------------------------------

TEST_F(PeerModelTest, EveryPeerIsGreetedWithTheCapabilitiesFieldByField) {
  make();
  auto signal = connect(phone("p1", "Phone"));
  ASSERT_EQ(signal->sent.size(), 1u);
  const auto* greeting = signal->sent[0].get<SignalMessage::Authenticated>();
  ASSERT_NE(greeting, nullptr);
  const HostCapabilities& c = greeting->capabilities;
  EXPECT_EQ(c.remoteTerminalV1, true);
  EXPECT_EQ(c.opensMissionControl, true);
  EXPECT_EQ(c.lockedUseV1, true);
  EXPECT_EQ(c.simulatorWindowV1, true);
  EXPECT_EQ(c.manualSimulatorWindowV1, true);
  EXPECT_EQ(c.simulatorHomeButtonV1, true);
  EXPECT_EQ(c.hostName, "Studio");
  EXPECT_TRUE(c.virtualDisplay);
  EXPECT_EQ(c.liveDisplayResize, true);
  EXPECT_TRUE(c.screenCapture);
  EXPECT_TRUE(c.accessibility);
  EXPECT_FALSE(c.audio);
  EXPECT_EQ(c.sessionResumption, true);
  EXPECT_EQ(c.compressionSelection, true);
  EXPECT_EQ(c.clipboardFiles, true);
  EXPECT_EQ(c.directMediaOnly, true);
  EXPECT_EQ(c.clipboardStreaming, true);
  EXPECT_EQ(c.clipboardFileByteLimit, 33554432);
  EXPECT_EQ(c.interactiveChannelsV2, true);
  EXPECT_EQ(c.codecs, (std::vector<std::string>{"H265", "H264", "VP9", "AV1"}));
  EXPECT_EQ(c.telemetry, true);
  EXPECT_EQ(c.desktopExperience, true);
  EXPECT_EQ(c.updatePending, false);
}

TEST_F(PeerModelTest, TheGreetingFollowsWhatThisHostHasAndReadsThePermissionsAgain) {
  make();
  hevc = false;
  hostName.clear();
  probe->input = false;
  lockedUse->real = false;
  const auto greeting = connect(phone("p1", "Phone"))->sent.at(0).get<SignalMessage::Authenticated>();
  ASSERT_NE(greeting, nullptr);
  EXPECT_EQ(greeting->capabilities.codecs, (std::vector<std::string>{"H264", "VP9", "AV1"}));
  EXPECT_EQ(greeting->capabilities.hostName, "Mac");
  EXPECT_FALSE(greeting->capabilities.accessibility);
  EXPECT_EQ(greeting->capabilities.lockedUseV1, false);
  EXPECT_FALSE(model->snapshot().inputPermission);
}

TEST_F(PeerModelTest, ANinthPeerIsClosedWithoutAGreetingAndTheOthersStay) {
  make();
  std::vector<std::shared_ptr<FakeDesktopSignal>> open;
  for (int i = 0; i < 8; ++i) open.push_back(connect(phone("p" + std::to_string(i), "Phone")));
  auto ninth = connect(phone("p9", "Phone"));
  EXPECT_TRUE(ninth->closed());
  EXPECT_TRUE(ninth->sent.empty());
  EXPECT_EQ(model->peers().size(), 8u);
  for (const auto& signal : open) {
    EXPECT_FALSE(signal->closed());
    EXPECT_EQ(signal->sent.size(), 1u);
  }
  // A closed one makes room.
  open[0]->close();
  EXPECT_EQ(model->peers().size(), 7u);
  EXPECT_EQ(connect(phone("p10", "Phone"))->sent.size(), 1u);
}

// --- Signals --------------------------------------------------------------------

TEST_F(PeerModelTest, SignalsOfAnyPeerAreAnsweredAsTheTableSays) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  auto other = connect(phone("p2", "Tablet"));
  adopt(*holder);
  const Uuid request = Uuid::random();

  struct Case {
    const char* name;
    SignalMessage message;
    std::vector<SignalMessage> reply;
  };
  const std::vector<Case> cases = {
      {"quality keeps the stream", SignalMessage::Quality{.quality = Quality::retina, .frameRate = VideoFrameRate::high,
                                                          .requestID = request},
       {SignalMessage::Quality{.quality = Quality::balanced, .frameRate = VideoFrameRate::standard,
                               .requestID = request, .experience = std::nullopt}}},
      {"ping", SignalMessage::Ping{}, {SignalMessage::Pong{}}},
      {"the host's own words", SignalMessage::Busy{"x"}, {}},
      {"a pong", SignalMessage::Pong{}, {}},
      {"a status", SignalMessage::Status{"x"}, {}},
  };
  for (const auto& signal : {holder, other}) {
    for (const auto& c : cases) {
      signal->sent.clear();
      loop.advance(Seconds(1));
      signal->deliver(c.message);
      EXPECT_EQ(signal->sent, c.reply) << c.name;
      EXPECT_EQ(model->peers().at(signal->id()).lastSeen, loop.now()) << c.name;
    }
  }
  EXPECT_TRUE(model->currentSession()) << "no signal above touches the session";
}

TEST_F(PeerModelTest, SessionDescriptionsAndCandidatesCountOnlyFromTheActivePeer) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  auto other = connect(phone("p2", "Tablet"));
  adopt(*holder);
  other->deliver(SignalMessage::Sdp{"answer", "v=0 other"});
  other->deliver(SignalMessage::Ice{"candidate:other", "0", 0});
  loop.runUntilIdle();
  EXPECT_TRUE(pc->remoteDescriptionsSet.empty());
  EXPECT_TRUE(pc->candidatesAdded.empty());
  holder->deliver(SignalMessage::Sdp{"offer", "v=0 holder"});
  loop.runUntilIdle();
  ASSERT_EQ(pc->remoteDescriptionsSet.size(), 1u);
  EXPECT_EQ(pc->remoteDescriptionsSet[0].sdp, "v=0 holder");
}

TEST_F(PeerModelTest, LockedUseMessagesNeedAQueryFirst) {
  make();
  auto signal = connect(phone("p1", "Phone"));
  const LockedUseMessage prepare = LockedUseMessage::Cancel{Uuid::random()};
  signal->deliver(SignalMessage::LockedUse{prepare});
  loop.runUntilIdle();
  EXPECT_TRUE(lockedUse->handled.empty());

  signal->deliver(SignalMessage::LockedUse{LockedUseMessage::Query{}});
  signal->deliver(SignalMessage::LockedUse{prepare});
  loop.runUntilIdle();
  ASSERT_EQ(lockedUse->handled.size(), 2u);
  EXPECT_TRUE(lockedUse->handled[0].message.is<LockedUseMessage::Query>());
  EXPECT_EQ(lockedUse->handled[1].message, prepare);
  EXPECT_EQ(lockedUse->handled[1].channel, signal);
  EXPECT_EQ(lockedUse->handled[1].hostDeviceID, "host-device");
  EXPECT_TRUE(model->peers().at(signal->id()).lockedUseNegotiated);
}

TEST_F(PeerModelTest, ALockFromTheHolderEndsTheSessionFirstAndFromAnotherIsBusy) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  auto other = connect(phone("p2", "Tablet"));
  for (const auto& s : {holder, other}) s->deliver(SignalMessage::LockedUse{LockedUseMessage::Query{}});
  loop.runUntilIdle();
  adopt(*holder);

  const Uuid first = Uuid::random();
  other->sent.clear();
  other->deliver(SignalMessage::LockedUse{LockedUseMessage::Lock{first}});
  loop.runUntilIdle();
  EXPECT_EQ(other->sent, (std::vector<SignalMessage>{SignalMessage::Busy{"Phone"}}));
  EXPECT_TRUE(model->currentSession());
  EXPECT_EQ(std::count(lockedUse->calls.begin(), lockedUse->calls.end(), "lockNow"), 0);

  holder->sent.clear();
  holder->deliver(SignalMessage::LockedUse{LockedUseMessage::Lock{first}});
  EXPECT_FALSE(model->currentSession()) << "torn down before the lock";
  loop.runUntilIdle();
  EXPECT_EQ(holder->sent, (std::vector<SignalMessage>{SignalMessage::LockedUse{
                              LockedUseMessage::Result{.requestID = first, .success = true, .reason = std::nullopt}}}));

  // Without a session anyone may lock; a failed lock says why.
  lockedUse->lockFailure = "Mac lock not confirmed.";
  const Uuid second = Uuid::random();
  other->sent.clear();
  other->deliver(SignalMessage::LockedUse{LockedUseMessage::Lock{second}});
  loop.runUntilIdle();
  EXPECT_EQ(other->sent,
            (std::vector<SignalMessage>{SignalMessage::LockedUse{LockedUseMessage::Result{
                .requestID = second, .success = false, .reason = "Mac lock not confirmed."}}}));
}

TEST_F(PeerModelTest, ALockWhileAnUnnamedDeviceHoldsTheSessionSaysAnotherDevice) {
  make();
  auto holder = connect(phone("p1", ""));
  auto other = connect(phone("p2", "Tablet"));
  other->deliver(SignalMessage::LockedUse{LockedUseMessage::Query{}});
  adopt(*holder);
  other->sent.clear();
  other->deliver(SignalMessage::LockedUse{LockedUseMessage::Lock{Uuid::random()}});
  EXPECT_EQ(other->sent, (std::vector<SignalMessage>{SignalMessage::Busy{"Another device"}}));
}

TEST_F(PeerModelTest, EndFromTheHolderTearsDownAndFromAnotherLeavesTheSession) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  auto other = connect(phone("p2", "Tablet"));
  adopt(*holder);
  other->deliver(SignalMessage::End{});
  EXPECT_TRUE(model->currentSession());
  EXPECT_EQ(lockedUse->calls.back(), "connectionClosed " + other->id().toString());
  holder->deliver(SignalMessage::End{});
  EXPECT_FALSE(model->currentSession());
  EXPECT_FALSE(model->activePeer());
  EXPECT_EQ(model->snapshot().status, "Waiting for device");
  EXPECT_FALSE(holder->closed()) << "the channel stays for a new session";
}

TEST_F(PeerModelTest, ClosingTheActiveChannelKeepsTheSessionWithoutSignalling) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  adopt(*holder);
  holder->close();
  EXPECT_TRUE(model->currentSession());
  EXPECT_FALSE(model->activePeer());
  EXPECT_TRUE(model->peers().empty());
  EXPECT_EQ(lockedUse->calls.back(), "connectionClosed " + holder->id().toString());
  // A restart offer now waits for signalling to come back.
  std::vector<SignalMessage> offers;
  rtc->onSignal = [&](const SignalMessage& m) { offers.push_back(m); };
  rtc->makeOffer(true);
  loop.runUntilIdle();
  EXPECT_TRUE(offers.empty());
}

TEST_F(PeerModelTest, StartGoesToSessionAcceptance) {
  make();
  auto signal = connect(phone("p1", "Phone"));
  signal->sent.clear();
  signal->deliver(SignalMessage::Start{SessionRequest{}});
  loop.runUntilIdle();
  ASSERT_EQ(signal->sent.size(), 1u);
  EXPECT_EQ(signal->sent[0], (SignalMessage::Error{"Update the app to continue.", std::nullopt}));
}

// --- Live resize ------------------------------------------------------------------

TEST_F(PeerModelTest, LiveResizeOfTheExtendedDisplay) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  auto other = connect(phone("p2", "Tablet"));
  VirtualDisplayBridge& bridge = *model->display();
  ASSERT_EQ(bridge.createWidth(1280, 800, false), std::nullopt);
  const Uuid session = adopt(*holder, DesktopPlacement::extend, bridge.displayID());
  const Uuid revision = model->displayRevision();

  struct Case {
    const char* name;
    std::shared_ptr<FakeDesktopSignal> from;
    Uuid session;
    std::int64_t width, height;
    std::vector<SignalMessage> reply;
    bool resized;
  };
  const std::vector<Case> cases = {
      {"another peer", other, session, 1600, 1000, {}, false},
      {"another session", holder, Uuid::random(), 1600, 1000, {}, false},
      {"too wide", holder, session, 2049, 1536, {SignalMessage::Status{"Display not ready."}}, false},
      {"too small", holder, session, 640, 479, {SignalMessage::Status{"Display not ready."}}, false},
      {"largest", holder, session, 2048, 1536, {}, true},
      {"smallest", holder, session, 640, 480, {}, true},
  };
  for (const auto& c : cases) {
    c.from->sent.clear();
    const auto restarts = model->captureRestarts().size();
    const Uuid before = model->displayRevision();
    c.from->deliver(SignalMessage::ResizeDisplay{c.session, c.width, c.height});
    EXPECT_EQ(c.from->sent, c.reply) << c.name;
    EXPECT_EQ(model->displayRevision() != before, c.resized) << c.name;
    if (c.resized) {
      ASSERT_EQ(model->captureRestarts().size(), restarts + 1) << c.name;
      EXPECT_TRUE(model->captureRestarts().back()) << c.name << ": an immediate restart";
      const auto monitor = std::find_if(server->monitors.begin(), server->monitors.end(), [](const auto& m) {
        return m.name == VirtualDisplayBridge::kDisplayName;
      });
      ASSERT_NE(monitor, server->monitors.end());
      // Retina: twice the pixels.
      EXPECT_EQ(monitor->bounds.width, static_cast<std::uint32_t>(c.width * 2)) << c.name;
    } else {
      EXPECT_EQ(model->captureRestarts().size(), restarts) << c.name;
    }
  }
  EXPECT_NE(model->displayRevision(), revision);
  EXPECT_EQ(model->resizeRollbackMode(), (CapturedDisplayMode{1280, 800, true}));

  // Covered by privacy or by locked use: refused even for a valid size.
  for (const bool protecting : {false, true}) {
    model->adoptSession({.sessionID = session, .peer = holder->id(), .placement = DesktopPlacement::extend,
                         .displayID = bridge.displayID(), .privacy = !protecting, .rtc = rtc});
    lockedUse->protecting = protecting;
    holder->sent.clear();
    holder->deliver(SignalMessage::ResizeDisplay{session, 1600, 1000});
    EXPECT_EQ(holder->sent,
              (std::vector<SignalMessage>{SignalMessage::Status{"Display can't be resized right now."}}));
  }
}

TEST_F(PeerModelTest, AFailedResizeSendsTheBridgesTextAndChangesNothing) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  VirtualDisplayBridge& bridge = *model->display();
  ASSERT_EQ(bridge.createWidth(1280, 800, false), std::nullopt);
  const Uuid session = adopt(*holder, DesktopPlacement::extend, bridge.displayID());
  const Uuid revision = model->displayRevision();
  server->failing["setMonitor"] = "BadValue";
  holder->sent.clear();
  holder->deliver(SignalMessage::ResizeDisplay{session, 1600, 1000});
  ASSERT_EQ(holder->sent.size(), 1u);
  EXPECT_TRUE(holder->sent[0].is<SignalMessage::Status>());
  EXPECT_EQ(model->displayRevision(), revision);
  EXPECT_TRUE(model->captureRestarts().empty());
  EXPECT_FALSE(model->resizeRollbackMode());
}

// --- Teardown and restoration -------------------------------------------------------

TEST_F(PeerModelTest, EndSessionTellsTheHolderAndTearsDownToWaitingOrStopped) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  adopt(*holder);
  EXPECT_EQ(model->snapshot().activeDevice, "Phone");
  EXPECT_EQ(model->snapshot().activeDeviceID, "p1") << "names need not be unique: views match by this";
  holder->sent.clear();
  model->endSession();
  EXPECT_EQ(holder->sent, (std::vector<SignalMessage>{SignalMessage::End{}}));
  EXPECT_FALSE(model->currentSession());
  EXPECT_FALSE(model->activePeer());
  EXPECT_FALSE(model->snapshot().activeDevice);
  EXPECT_FALSE(model->snapshot().activeDeviceID);
  EXPECT_EQ(model->snapshot().status, "Waiting for device");
  EXPECT_TRUE(pc->closed);
  EXPECT_EQ(network->calls.back(), "resetTraffic");

  // Without an active peer nothing is sent, and the stopped host says so.
  adopt(*holder);
  holder->close();
  live->lost();
  model->endSession();
  EXPECT_FALSE(model->currentSession());
  EXPECT_EQ(model->snapshot().status, "Stopped");
}

TEST_F(PeerModelTest, TeardownWhileProtectedRelocksAndKeepsTheDisplay) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  VirtualDisplayBridge& bridge = *model->display();
  ASSERT_EQ(bridge.createWidth(1280, 800, false), std::nullopt);
  ASSERT_EQ(bridge.deactivatePhysicalDisplays(), std::nullopt);
  adopt(*holder, DesktopPlacement::extend, bridge.displayID(), true);
  lockedUse->protecting = true;
  model->endSession();
  EXPECT_FALSE(model->currentSession());
  EXPECT_EQ(std::count(lockedUse->calls.begin(), lockedUse->calls.end(), "relock"), 1);
  EXPECT_NE(bridge.displayID(), 0u);
  EXPECT_TRUE(bridge.physicalDisplaysDisabled());
  EXPECT_TRUE(model->snapshot().privacyActive);

  // Once the screen is locked again the display goes back.
  lockedUse->protecting = false;
  lockedUse->onLocked();
  EXPECT_EQ(bridge.displayID(), 0u);
  EXPECT_FALSE(bridge.physicalDisplaysDisabled());
  EXPECT_FALSE(model->snapshot().privacyActive);
  EXPECT_EQ(model->sessionPlacement(), DesktopPlacement::mirror);
}

TEST_F(PeerModelTest, RestoringGivesTheDisplaysBackAndTellsTheDevice) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  VirtualDisplayBridge& bridge = *model->display();
  ASSERT_EQ(bridge.createWidth(1280, 800, false), std::nullopt);
  ASSERT_EQ(bridge.deactivatePhysicalDisplays(), std::nullopt);
  adopt(*holder, DesktopPlacement::extend, bridge.displayID(), true);

  // A failed restoration keeps privacy and says nothing to the device.
  server->failing["setCrtc"] = "BadMatch";
  model->restoreDisplay();
  EXPECT_TRUE(model->snapshot().error);
  EXPECT_TRUE(model->snapshot().privacyActive);
  EXPECT_TRUE(bridge.physicalDisplaysDisabled());
  EXPECT_TRUE(sessionStatuses().empty());

  server->failing.clear();
  model->restoreShortcutPressed();
  EXPECT_FALSE(model->snapshot().privacyActive);
  EXPECT_FALSE(bridge.physicalDisplaysDisabled());
  EXPECT_TRUE(std::holds_alternative<DisplaySafetyState::Local>(model->safety().phase()));
  EXPECT_EQ(sessionStatuses(), (std::vector<std::string>{"Display restored."}));
  EXPECT_TRUE(model->currentSession()) << "the session goes on, mirrored or extended";

  // While locked use protects the screen the shortcut ends the session.
  lockedUse->protecting = true;
  holder->sent.clear();
  model->restoreShortcutPressed();
  EXPECT_EQ(holder->sent, (std::vector<SignalMessage>{SignalMessage::End{}}));
  EXPECT_FALSE(model->currentSession());
}

// --- Display changes ---------------------------------------------------------------

TEST_F(PeerModelTest, AModeChangeOfTheMirroredDisplayRetargetsAfterItSettles) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  const std::uint32_t main = model->mainDisplayID();
  ASSERT_NE(main, 0u);
  const std::uint32_t other = main + 1;
  adopt(*holder, DesktopPlacement::mirror, main);

  // Another display's change is ignored; so is an addition.
  model->displayChanged(other, HostModel::kDisplayModeChanged);
  model->displayChanged(main, HostModel::kDisplayAdded);
  loop.advance(Seconds(1));
  EXPECT_TRUE(model->captureRestarts().empty());

  model->displayChanged(main, HostModel::kDisplayModeChanged);
  loop.advance(Seconds(0.4));
  EXPECT_TRUE(model->captureRestarts().empty()) << "not before the change settles";
  loop.advance(Seconds(0.1));
  EXPECT_EQ(model->captureRestarts(), (std::vector<bool>{false}));
  EXPECT_EQ(model->sessionDisplayID(), main);
}

TEST_F(PeerModelTest, ADisplayAddedDuringPrivacyRestores) {
  make();
  auto holder = connect(phone("p1", "Phone"));
  VirtualDisplayBridge& bridge = *model->display();
  ASSERT_EQ(bridge.createWidth(1280, 800, false), std::nullopt);
  ASSERT_EQ(bridge.deactivatePhysicalDisplays(), std::nullopt);
  adopt(*holder, DesktopPlacement::extend, bridge.displayID(), true);

  // The virtual display's own appearance is no reason.
  model->displayChanged(bridge.displayID(), HostModel::kDisplayAdded);
  loop.advance(Seconds(1));
  EXPECT_TRUE(model->snapshot().privacyActive);

  model->displayChanged(bridge.displayID() + 1, HostModel::kDisplayAdded);
  loop.advance(Seconds(0.5));
  EXPECT_FALSE(model->snapshot().privacyActive);
  EXPECT_FALSE(bridge.physicalDisplaysDisabled());
  EXPECT_TRUE(model->captureRestarts().empty()) << "an extended session stays where it is";
}

// --- Permissions ---------------------------------------------------------------------

TEST_F(PeerModelTest, PermissionRequestsShowTheGuideAndReadAgain) {
  make();
  probe->screen = false;
  model->requestScreenRecording();
  EXPECT_FALSE(model->snapshot().screenPermission);
  probe->screen = true;
  probe->input = false;
  model->requestAccessibility();
  EXPECT_TRUE(model->snapshot().screenPermission);
  EXPECT_FALSE(model->snapshot().inputPermission);
  EXPECT_EQ(guide->shown, (std::vector<PermissionGuide::Page>{PermissionGuide::Page::screenRecording,
                                                             PermissionGuide::Page::accessibility}));
}

// --- On a private Xvfb -----------------------------------------------------------------

// The model with the real bridge over RandR, on an Xvfb whose screen can
// grow beside its one output.
class PeerModelOnXvfb : public PeerModelTest {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<test::XvfbDisplay>(test::XvfbDisplay::Options{.width = 6144, .height = 3072});
    realDisplays = display::RandrDisplayServer::open(xvfb->name());
    other = display::RandrDisplayServer::open(xvfb->name());
    // Its one output shows 1920 x 1080 on a screen that can grow beside it.
    auto layout = other->layout();
    const std::uint32_t mode = other->createMode(display::DisplayMode::withRefresh(1920, 1080, 60));
    other->addOutputMode(layout.outputs[0].id, mode);
    other->setCrtc(layout.crtcs[0].id, 0, 0, mode, 1, {layout.outputs[0].id});
    other->setScreenSize(1920, 1080);
    make();
  }

  std::unique_ptr<test::XvfbDisplay> xvfb;
  // Another program changing the displays.
  std::unique_ptr<display::RandrDisplayServer> other;
};

TEST_F(PeerModelOnXvfb, LiveResizeOfTheVirtualDisplay) {
  auto holder = connect(phone("p1", "Phone"));
  VirtualDisplayBridge& bridge = *model->display();
  ASSERT_TRUE(bridge.available());
  ASSERT_EQ(bridge.createWidth(1280, 800, false), std::nullopt);
  const Uuid session = adopt(*holder, DesktopPlacement::extend, bridge.displayID());
  const Uuid revision = model->displayRevision();

  holder->deliver(SignalMessage::ResizeDisplay{session, 2048, 1536});
  EXPECT_TRUE(holder->sent.size() == 1u) << "only the greeting: a resize has no reply";
  EXPECT_NE(model->displayRevision(), revision);
  EXPECT_EQ(model->captureRestarts(), (std::vector<bool>{true}));
  const auto displays = other->displays();
  const auto resized = std::find_if(displays.begin(), displays.end(),
                                    [&](const display::DisplayInfo& d) { return d.id == bridge.displayID(); });
  ASSERT_NE(resized, displays.end());
  EXPECT_EQ(resized->bounds.width, 4096u) << "Retina: twice the points";
  EXPECT_EQ(resized->bounds.height, 3072u);

  holder->sent.clear();
  holder->deliver(SignalMessage::ResizeDisplay{session, 2049, 1536});
  EXPECT_EQ(holder->sent, (std::vector<SignalMessage>{SignalMessage::Status{"Display not ready."}}));

  model->adoptSession({.sessionID = session, .peer = holder->id(), .placement = DesktopPlacement::extend,
                       .displayID = bridge.displayID(), .privacy = true, .rtc = rtc});
  holder->sent.clear();
  holder->deliver(SignalMessage::ResizeDisplay{session, 1600, 1000});
  EXPECT_EQ(holder->sent, (std::vector<SignalMessage>{SignalMessage::Status{"Display can't be resized right now."}}));
  EXPECT_EQ(model->captureRestarts().size(), 1u);
}

TEST_F(PeerModelOnXvfb, AnotherProgramsModeChangeRetargetsTheMirroredSession) {
  auto watch = display::DisplayChangeWatch::open(
      loop, xvfb->name(), [this](std::uint32_t id, std::uint32_t flags) { model->displayChanged(id, flags); });
  auto holder = connect(phone("p1", "Phone"));
  const std::uint32_t main = model->mainDisplayID();
  ASSERT_NE(main, 0u);
  adopt(*holder, DesktopPlacement::mirror, main);

  auto layout = other->layout();
  const std::uint32_t mode = other->createMode(display::DisplayMode::withRefresh(1280, 1024, 60));
  other->addOutputMode(layout.outputs[0].id, mode);
  other->setCrtc(layout.crtcs[0].id, 0, 0, mode, 1, {layout.outputs[0].id});
  watch->sync();
  loop.advance(Seconds(0.4));
  EXPECT_TRUE(model->captureRestarts().empty());
  loop.advance(Seconds(0.1));
  EXPECT_EQ(model->captureRestarts(), (std::vector<bool>{false}));
  EXPECT_EQ(model->sessionDisplayID(), main);
}

}  // namespace
}  // namespace hx
