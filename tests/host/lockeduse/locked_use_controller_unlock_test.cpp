// A device's unlock conversation with the controller: status, key
// registration, prepare, challenge, proof, and everything that abandons it.
#include "tests/host/lockeduse/locked_use_controller_fixture.h"

namespace hx {
namespace {

using test::RecordingWire;

TEST_F(LockedUseControllerTest, AQueryTellsEachDeviceWhetherItIsApproved) {
  startService();
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  auto b = std::make_shared<RecordingWire>("B");
  send(a, LockedUseMessage::Query{});
  send(b, LockedUseMessage::Query{});
  ASSERT_TRUE(a->last<LockedUseMessage::Status>());
  ASSERT_TRUE(b->last<LockedUseMessage::Status>());
  const LockedUseStatus forA = a->last<LockedUseMessage::Status>()->status;
  EXPECT_EQ(forA, (LockedUseStatus{.lock = DesktopLockState::locked, .phase = LockedUsePhase::locked, .enabled = true,
                                   .deviceAuthorized = true}));
  EXPECT_FALSE(b->last<LockedUseMessage::Status>()->status.deviceAuthorized);
}

TEST_F(LockedUseControllerTest, AQueryOnAnUnknownScreenTellsTheDeviceWhy) {
  const std::string why = "This computer cannot tell whether its screen is locked: why.";
  struct Case {
    const char* name;
    bool enabled;
    std::optional<std::string> reason;
    std::optional<std::string> told;
  };
  const Case cases[] = {
      {"on, with its reason", true, why, why},
      {"off, with its reason", false, why, why},
      {"no reason: none, not remote unlock's", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.reset();
    service.reset();
    if (!c.enabled) registration.enabled.clear();
    startService();
    makeController();
    system.state = DesktopLockState::unknown;
    system.unknownReason = c.reason;
    auto a = std::make_shared<RecordingWire>("A");
    send(a, LockedUseMessage::Query{});
    ASSERT_TRUE(a->last<LockedUseMessage::Status>());
    EXPECT_EQ(a->last<LockedUseMessage::Status>()->status.lock, DesktopLockState::unknown);
    EXPECT_EQ(a->last<LockedUseMessage::Status>()->status.reason, c.told);
  }
}

TEST_F(LockedUseControllerTest, ARegisteredKeyGoesToTheServiceOnlyWhileItsUnitIsEnabled) {
  registration.enabled.clear();
  Json script = Json::object();
  script["registerKey"] = Json::array({respond(onState())});
  startService(script);
  makeController();
  auto b = std::make_shared<RecordingWire>("B");
  send(b, LockedUseMessage::RegisterKey{key('b')});
  ASSERT_TRUE(b->last<LockedUseMessage::Status>());
  EXPECT_EQ(b->last<LockedUseMessage::Status>()->status.phase, LockedUsePhase::unavailable);
  EXPECT_EQ(b->last<LockedUseMessage::Status>()->status.reason, "Turn on here, then approve each device.");

  // Enabled: the key is registered, and the first request the service ever
  // saw is this one.
  registration.enabled.insert(unit);
  send(b, LockedUseMessage::RegisterKey{key('b')});
  EXPECT_EQ(service->nextLine(), "request registerKey");
  ASSERT_TRUE(b->last<LockedUseMessage::Status>());
  EXPECT_TRUE(controller->published().enabled);
  EXPECT_EQ(controller->published().registered.count("B"), 1u);
}

TEST_F(LockedUseControllerTest, AnUnlockRunsFromPrepareToTheGuardWithTheBindingItBuilt) {
  Json script = Json::object();
  script["verify"] = Json::array({respond(onState())});
  startService(script);
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  const Uuid request = Uuid::random();
  send(a, prepare(request));
  expectRequest("challenge");
  ASSERT_TRUE(a->last<LockedUseMessage::Challenge>()) << a->sent.size();
  EXPECT_EQ(a->last<LockedUseMessage::Challenge>()->challenge, *withChallenge().challenge)
      << "the service's challenge goes to the device unchanged";
  EXPECT_EQ(phase(), LockedUsePhase::awaitingAuthentication);
  EXPECT_EQ(controller->published().lifecycle.requestID(), request);

  send(a, proofFor(bindingFor(*a, request)));
  expectRequest("verify");
  ASSERT_TRUE(a->last<LockedUseMessage::Status>());
  EXPECT_EQ(a->last<LockedUseMessage::Status>()->status.phase, LockedUsePhase::locked)
      << "until the guard runs, devices see the feature's own phase";
  EXPECT_EQ(phase(), LockedUsePhase::preparingProtection);
  EXPECT_EQ(calls, std::vector<std::string>{"launch guard A"});
}

TEST_F(LockedUseControllerTest, TheRequestedDisplayMustBeWithinTheAcceptedSizes) {
  startService();
  makeController();
  struct Case {
    std::int64_t width;
    std::int64_t height;
    bool accepted;
  };
  const Case cases[] = {{639, 480, false}, {640, 479, false}, {2049, 1536, false}, {2048, 1537, false},
                        {640, 480, true},  {2048, 1536, true}};
  for (const auto& c : cases) {
    auto a = std::make_shared<RecordingWire>("A");
    const Uuid request = Uuid::random();
    send(a, prepare(request, c.width, c.height));
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    if (c.accepted) {
      EXPECT_TRUE(a->last<LockedUseMessage::Challenge>()) << size;
      send(a, LockedUseMessage::Cancel{request});
      EXPECT_EQ(phase(), LockedUsePhase::locked) << size;
    } else {
      ASSERT_TRUE(a->lastError()) << size;
      EXPECT_EQ(a->lastError()->message, "Invalid message.") << size;
      EXPECT_EQ(phase(), LockedUsePhase::locked) << size;
    }
  }
}

TEST_F(LockedUseControllerTest, APrepareThatFindsTheScreenUnlockedGetsTheReasonAsAnError) {
  startService();
  makeController();
  system.state = DesktopLockState::unlocked;
  auto a = std::make_shared<RecordingWire>("A");
  send(a, prepare(Uuid::random()));
  ASSERT_TRUE(a->lastError());
  EXPECT_EQ(*a->lastError(), (SignalMessage::Error{"On. Approved devices only.", std::nullopt}));
  EXPECT_FALSE(controller->published().lifecycle.requestID());
}

TEST_F(LockedUseControllerTest, ADesktopWithoutRemoteUnlockRefusesAPrepareWithItsReasonWhateverTheServiceSays) {
  startService();
  desktopRefusal = std::string(LockedUseController::waylandText);
  makeController();
  EXPECT_EQ(controller->published().reason, LockedUseController::waylandText);
  auto a = std::make_shared<RecordingWire>("A");
  send(a, prepare(Uuid::random()));
  ASSERT_TRUE(a->lastError());
  EXPECT_EQ(a->lastError()->message, LockedUseController::waylandText);
  EXPECT_FALSE(controller->published().lifecycle.requestID());
  EXPECT_FALSE(controller->status("A").enabled);
  EXPECT_EQ(controller->status("A").reason, std::optional<std::string>(LockedUseController::waylandText));
}

TEST_F(LockedUseControllerTest, ASecondPrepareOnTheSameWireFailsTheFirst) {
  startService();
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  const Uuid first = Uuid::random();
  send(a, prepare(first));
  ASSERT_TRUE(a->last<LockedUseMessage::Challenge>());
  const std::size_t before = a->sent.size();
  send(a, prepare(Uuid::random()));
  ASSERT_EQ(a->sent.size(), before + 1) << "the second request gets no answer of its own";
  ASSERT_TRUE(a->last<LockedUseMessage::Result>());
  EXPECT_EQ(*a->last<LockedUseMessage::Result>(),
            (LockedUseMessage::Result{first, false, "On. Approved devices only."}));
  EXPECT_EQ(phase(), LockedUsePhase::locked);
  EXPECT_FALSE(controller->published().lifecycle.requestID());
  expectRequest("cancel");
}

TEST_F(LockedUseControllerTest, AnotherDevicesPrepareLeavesThePendingUnlockAlone) {
  startService();
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  auto b = std::make_shared<RecordingWire>("B");
  const Uuid request = Uuid::random();
  send(a, prepare(request));
  send(b, prepare(Uuid::random()));
  ASSERT_TRUE(b->lastError());
  EXPECT_EQ(b->lastError()->message, "On. Approved devices only.");
  EXPECT_EQ(phase(), LockedUsePhase::awaitingAuthentication);
  // A cancel of another wire or request changes nothing either.
  send(b, LockedUseMessage::Cancel{request});
  send(a, LockedUseMessage::Cancel{Uuid::random()});
  EXPECT_EQ(phase(), LockedUsePhase::awaitingAuthentication);
  EXPECT_EQ(b->sent.size(), 1u);
  // And a closed wire of another connection too.
  controller->connectionClosed(b->id());
  EXPECT_EQ(phase(), LockedUsePhase::awaitingAuthentication);
  controller->connectionClosed(a->id());
  EXPECT_EQ(phase(), LockedUsePhase::locked);
}

TEST_F(LockedUseControllerTest, AProofForAnotherBindingIsStale) {
  startService();
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  auto other = std::make_shared<RecordingWire>("A");
  const Uuid request = Uuid::random();
  send(a, prepare(request));
  UnlockBinding foreign = bindingFor(*a, request);
  foreign.connectionID = other->id();

  // On another wire: an error, and the pending unlock stays.
  send(other, proofFor(bindingFor(*a, request)));
  ASSERT_TRUE(other->lastError());
  EXPECT_EQ(other->lastError()->message, "Session expired. Connect again.");
  EXPECT_EQ(phase(), LockedUsePhase::awaitingAuthentication);

  // On the pending wire: the pending request fails, and is relocked.
  send(a, proofFor(foreign));
  ASSERT_TRUE(a->last<LockedUseMessage::Result>());
  EXPECT_EQ(*a->last<LockedUseMessage::Result>(),
            (LockedUseMessage::Result{request, false, "Session expired. Connect again."}));
  EXPECT_EQ(phase(), LockedUsePhase::locked);
}

TEST_F(LockedUseControllerTest, AChallengeLeftUnansweredForAMinuteIsAbandonedQuietly) {
  startService();
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  const Uuid request = Uuid::random();
  send(a, prepare(request));
  const std::size_t sent = a->sent.size();
  loop.advance(Seconds(59.9));
  EXPECT_EQ(phase(), LockedUsePhase::awaitingAuthentication);
  loop.advance(Seconds(0.1));
  EXPECT_EQ(phase(), LockedUsePhase::locked);
  EXPECT_EQ(a->sent.size(), sent);

  send(a, proofFor(bindingFor(*a, request)));
  ASSERT_TRUE(a->lastError());
  EXPECT_EQ(a->lastError()->message, "Session expired. Connect again.");
}

TEST_F(LockedUseControllerTest, AServiceThatDoesNotAnswerEndsTheUnlock) {
  Json script = Json::object();
  script["challenge"] = Json::array({respond(withChallenge(), true)});
  startService(script);
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  const Uuid request = Uuid::random();
  auto done = start(controller->handleMessage(prepare(request), a, hostID, nullptr));
  expectRequest("challenge");
  loop.advance(Seconds(5));
  ASSERT_TRUE(loop.runUntil([&] { return *done; }));
  ASSERT_TRUE(a->last<LockedUseMessage::Result>());
  EXPECT_EQ(*a->last<LockedUseMessage::Result>(), (LockedUseMessage::Result{request, false, "Lock service timed out."}));
  EXPECT_EQ(phase(), LockedUsePhase::locked);
}

TEST_F(LockedUseControllerTest, AScreenUnlockedAtTheComputerDuringVerificationMakesTheProofStale) {
  Json script = Json::object();
  script["verify"] = Json::array({respond(onState(), true)});
  startService(script);
  makeController();
  auto a = std::make_shared<RecordingWire>("A");
  const Uuid request = Uuid::random();
  send(a, prepare(request));
  auto done = start(controller->handleMessage(proofFor(bindingFor(*a, request)), a, hostID, nullptr));
  expectRequest("verify");
  system.state = DesktopLockState::unlocked;
  service->tell("release");
  ASSERT_TRUE(loop.runUntil([&] { return *done; }));
  ASSERT_TRUE(a->last<LockedUseMessage::Result>());
  EXPECT_EQ(*a->last<LockedUseMessage::Result>(),
            (LockedUseMessage::Result{request, false, "Session expired. Connect again."}));
  EXPECT_EQ(phase(), LockedUsePhase::locked);
  EXPECT_TRUE(calls.empty()) << "no guard for a stale proof";
}

TEST_F(LockedUseControllerTest, TheServicesRefusalReachesTheDevice) {
  Json script = Json::object();
  script["challenge"] = Json::array({respondError("Device is not approved.")});
  startService(script);
  makeController();
  auto b = std::make_shared<RecordingWire>("B");
  const Uuid request = Uuid::random();
  send(b, prepare(request));
  ASSERT_TRUE(b->last<LockedUseMessage::Result>());
  EXPECT_EQ(*b->last<LockedUseMessage::Result>(), (LockedUseMessage::Result{request, false, "Device is not approved."}));
  EXPECT_EQ(phase(), LockedUsePhase::locked);
}

}  // namespace
}  // namespace hx
