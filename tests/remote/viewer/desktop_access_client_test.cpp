#include "remote/viewer/desktop_access_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/relay/signal_wire.h"
#include "core/protocol/host_capabilities.h"
#include "core/trust/crypto.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_user_presence.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using namespace std::chrono_literals;
using AccessPhase = LockedUsePhase;
using LockState = DesktopLockState;
using Strings = std::vector<std::string>;

const std::string accessHost = "host-7";
const std::string accessDevice = "device-3";

// A signal that keeps what is sent on it while open.
class RecordingWire : public SignalWire {
 public:
  const Uuid& id() const override { return id_; }
  const DeviceIdentity& device() const override { return device_; }
  bool isOpen() const override { return open; }
  void send(const SignalMessage& message) override {
    if (open) sent.push_back(message);
  }

  // The cases sent, by name: the locked-use case's, or the signal's "start".
  Strings kinds() const {
    Strings names;
    for (const auto& m : sent) {
      if (const auto* l = std::get_if<SignalMessage::LockedUse>(&m.value)) {
        names.emplace_back(LockedUseMessage::caseNames[l->message.value.index()]);
      } else if (std::holds_alternative<SignalMessage::Start>(m.value)) {
        names.emplace_back("start");
      }
    }
    return names;
  }
  template <class C>
  std::vector<C> sentCases() const {
    std::vector<C> found;
    for (const auto& m : sent) {
      if (const auto* l = std::get_if<SignalMessage::LockedUse>(&m.value)) {
        if (const auto* c = std::get_if<C>(&l->message.value)) found.push_back(*c);
      }
    }
    return found;
  }

  bool open = true;
  std::vector<SignalMessage> sent;

 private:
  Uuid id_ = Uuid::random();
  DeviceIdentity device_{.id = accessDevice, .name = "Phone", .hardwareModel = {}, .publicKey = {}};
};

LockedUseMessage accessStatus(LockState lock, bool enabled, bool authorized, AccessPhase phase = AccessPhase::locked,
                          std::optional<std::string> reason = std::nullopt) {
  return LockedUseMessage::Status{LockedUseStatus{lock, phase, enabled, authorized, std::move(reason)}};
}

HostCapabilities accessCapabilities(std::optional<bool> lockedUse) {
  HostCapabilities c = HostCapabilities::make("Studio", true, true, false, false);
  c.lockedUseV1 = lockedUse;
  return c;
}

class DesktopAccessClientTest : public ::testing::Test {
 protected:
  DesktopAccessClientTest() { request.display.logicalWidth = 1280; }

  bool start(std::optional<bool> lockedUse = true, bool withRequest = true,
             const std::shared_ptr<RecordingWire>& on = nullptr) {
    return client.start(accessCapabilities(lockedUse), on ? on : wire, accessHost, accessDevice,
                        withRequest ? std::optional(request) : std::nullopt,
                        {.onStatus = [this](const std::string& t) { events.push_back("status: " + t); },
                         .onStart = [this] { events.emplace_back("start"); },
                         .onFailure = [this](const std::string& t) { events.push_back("failure: " + t); },
                         .onDisconnect = [this] { events.emplace_back("disconnect"); }});
  }

  // Started, asked to unlock from the prompt: prepare sent.
  Uuid unlocking() {
    EXPECT_TRUE(start());
    client.handle(accessStatus(LockState::locked, true, true));
    client.handle(accessStatus(LockState::locked, true, true));
    EXPECT_TRUE(client.showUnlockPrompt());
    client.unlock();
    const auto prepared = wire->sentCases<LockedUseMessage::Prepare>();
    EXPECT_EQ(prepared.size(), 1u);
    events.clear();
    return prepared.empty() ? Uuid() : prepared.back().requestID;
  }

  LockedUseMessage challengeFor(const Uuid& requestID) const {
    UnlockBinding binding{.hostID = accessHost,
                          .deviceID = accessDevice,
                          .userID = 1000,
                          .loginSessionID = 2,
                          .connectionID = wire->id(),
                          .requestID = requestID};
    return LockedUseMessage::Challenge{UnlockChallenge{binding, Bytes(32, 9), loop.wallNow() + 60s}};
  }

  void runSigning() {
    signing.runUntilIdle();
    loop.runUntilIdle();
  }

  test::TempFolder folder;
  ManualEventLoop loop;
  ManualEventLoop signing;
  test::FakeUserPresence presence;
  DesktopAccessClient client{loop, {LocalCredentialVault(folder / "Credentials"), presence, signing}};
  std::shared_ptr<RecordingWire> wire = std::make_shared<RecordingWire>();
  SessionRequest request;
  Strings events;
};

TEST_F(DesktopAccessClientTest, AComputerWithoutLockedUseIsNotAsked) {
  for (const std::optional<bool> lockedUse : {std::optional<bool>(), std::optional(false)}) {
    EXPECT_FALSE(start(lockedUse));
    EXPECT_FALSE(client.supportsLock());
    client.handle(accessStatus(LockState::unlocked, false, false));
    client.lock();
    loop.advance(10s);
    EXPECT_TRUE(wire->sent.empty());
    EXPECT_TRUE(events.empty());
  }
}

TEST_F(DesktopAccessClientTest, TheComputersStatusesStartPromptOrFail) {
  struct Case {
    const char* what;
    std::vector<LockedUseMessage> statuses;
    bool withRequest;
    Strings sent;
    Strings events;
    bool prompt;
  };
  const Strings checking{"status: Checking the computer…"};
  const auto with = [&](Strings more) {
    Strings all = checking;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"unlocked",
       {accessStatus(LockState::unlocked, false, false)},
       true,
       {"query", "start"},
       with({"start"}),
       false},
      {"unlocked without a request",
       {accessStatus(LockState::unlocked, false, false)},
       false,
       {"query"},
       checking,
       false},
      {"unlocked, registered on the way",
       {accessStatus(LockState::unlocked, true, false)},
       true,
       {"query", "registerKey", "start"},
       with({"start"}),
       false},
      {"a late status is ignored",
       {accessStatus(LockState::unlocked, false, false),
        accessStatus(LockState::unlocked, false, false)},
       true,
       {"query", "start"},
       with({"start"}),
       false},
      {"locked and approved: the registration keeps waiting, then the prompt",
       {accessStatus(LockState::locked, true, true), accessStatus(LockState::locked, true, true)},
       true,
       {"query", "registerKey"},
       with({"status: Computer locked"}),
       true},
      {"locked, not approved",
       {accessStatus(LockState::locked, true, false), accessStatus(LockState::locked, true, false)},
       true,
       {"query", "registerKey"},
       with({"failure: Approve this device on the computer."}),
       false},
      {"locked, unlocked here first",
       {accessStatus(LockState::locked, true, true, AccessPhase::localUnlockRequired),
        accessStatus(LockState::locked, true, true, AccessPhase::localUnlockRequired)},
       true,
       {"query", "registerKey"},
       with({"failure: Unlock the computer first."}),
       false},
      {"locked, switched off with a reason",
       {accessStatus(LockState::locked, false, false, AccessPhase::unavailable,
                     "This computer is not certified.")},
       true,
       {"query"},
       with({"failure: This computer is not certified."}),
       false},
      {"locked, switched off",
       {accessStatus(LockState::locked, false, false, AccessPhase::unavailable)},
       true,
       {"query"},
       with({"failure: Turn on remote unlock on the computer."}),
       false},
      {"unknown",
       {accessStatus(LockState::unknown, false, false)},
       true,
       {"query"},
       with({"failure: Check the computer."}),
       false},
      {"unknown, with the computer's reason",
       {accessStatus(LockState::unknown, false, false, AccessPhase::unavailable,
                     "This computer cannot tell whether its screen is locked: why.")},
       true,
       {"query"},
       with({"failure: This computer cannot tell whether its screen is locked: why."}),
       false},
  };
  for (const auto& c : cases) {
    wire = std::make_shared<RecordingWire>();
    events.clear();
    ASSERT_TRUE(start(true, c.withRequest)) << c.what;
    for (const auto& s : c.statuses) client.handle(s);
    EXPECT_EQ(wire->kinds(), c.sent) << c.what;
    EXPECT_EQ(events, c.events) << c.what;
    EXPECT_EQ(client.showUnlockPrompt(), c.prompt) << c.what;
    if (c.sent.back() == "start") {
      EXPECT_EQ(std::get<SignalMessage::Start>(wire->sent.back().value).request, request) << c.what;
    }
  }
}

TEST_F(DesktopAccessClientTest, TheKeyIsRegisteredOncePerRunAndAgainAfterARestart) {
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(start());
    client.handle(accessStatus(LockState::locked, true, false));
    client.handle(accessStatus(LockState::locked, true, false));
    client.handle(accessStatus(LockState::locked, true, false));
  }
  const auto registered = wire->sentCases<LockedUseMessage::RegisterKey>();
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[0], registered[1]);
  EXPECT_TRUE(crypto::isP256PublicKey(registered[0].publicKey));
}

TEST_F(DesktopAccessClientTest, NoAnswerWithinEightSecondsAsksToReconnect) {
  struct Case {
    const char* what;
    std::function<void()> after;
    Strings events;
  };
  const std::vector<Case> cases = {
      {"no answer", [] {}, {"status: Checking the computer…", "failure: Reconnect and try again."}},
      {"answered", [this] { client.handle(accessStatus(LockState::locked, false, false)); },
       {"status: Checking the computer…", "failure: Turn on remote unlock on the computer."}},
      {"stopped", [this] { client.stop(); }, {"status: Checking the computer…"}},
  };
  for (const auto& c : cases) {
    events.clear();
    ASSERT_TRUE(start());
    c.after();
    loop.advance(7s);
    EXPECT_EQ(std::ranges::count(events, "failure: Reconnect and try again."), 0) << c.what;
    loop.advance(1s);
    EXPECT_EQ(events, c.events) << c.what;
    client.stop();
  }
}

TEST_F(DesktopAccessClientTest, AnUnlockSignsTheChallengeAndTheComputerStartsTheSession) {
  const Bytes key = [&] {
    const Uuid requestID = unlocking();
    EXPECT_FALSE(client.showUnlockPrompt());
    EXPECT_EQ(wire->sentCases<LockedUseMessage::Prepare>().back().session, request);
    // A challenge for another request shows nothing.
    client.handle(challengeFor(Uuid::random()));
    runSigning();
    EXPECT_TRUE(events.empty());
    client.handle(challengeFor(requestID));
    runSigning();
    return wire->sentCases<LockedUseMessage::RegisterKey>().at(0).publicKey;
  }();
  const auto proofs = wire->sentCases<LockedUseMessage::Proof>();
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_TRUE(crypto::ecdsaVerify(key, proofs[0].proof.challenge.signingData(), proofs[0].proof.signature));
  EXPECT_EQ(presence.asked.size(), 1u);

  // Statuses while unlocking only move the progress line.
  for (const AccessPhase phase : {AccessPhase::preparingProtection, AccessPhase::unlocking, AccessPhase::privateSession, AccessPhase::locked}) {
    client.handle(accessStatus(LockState::locked, true, true, phase));
  }
  const Uuid requestID = proofs[0].proof.challenge.binding.requestID;
  client.handle(LockedUseMessage::Result{Uuid::random(), true, std::nullopt});
  client.handle(LockedUseMessage::Result{requestID, true, std::nullopt});
  EXPECT_EQ(events, (Strings{"status: Verifying…", "status: Preparing…", "status: Preparing…", "status: Unlocking…",
                             "status: Connecting…", "start"}));
  EXPECT_TRUE(client.privateSession());
  // The computer starts the session itself.
  EXPECT_EQ(wire->kinds(), (Strings{"query", "registerKey", "prepare", "proof"}));
}

TEST_F(DesktopAccessClientTest, AProofForAClosedOrReplacedSignalIsNotSent) {
  struct Case {
    const char* what;
    std::function<void()> whileSigning;
  };
  const std::vector<Case> cases = {
      {"closed", [this] { wire->open = false; }},
      {"replaced", [this] { start(true, true, std::make_shared<RecordingWire>()); }},
  };
  for (const auto& c : cases) {
    wire = std::make_shared<RecordingWire>();
    const Uuid requestID = unlocking();
    client.handle(challengeFor(requestID));
    c.whileSigning();
    runSigning();
    EXPECT_TRUE(wire->sentCases<LockedUseMessage::Proof>().empty()) << c.what;
    client.stop();
  }
}

TEST_F(DesktopAccessClientTest, AFailedVerificationOrATimeOutCancelsAndTheResultStillCounts) {
  struct Case {
    const char* what;
    std::function<void(const Uuid&)> fail;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"refused at the prompt",
       [this](const Uuid& id) {
         presence.answer = false;
         client.handle(challengeFor(id));
         runSigning();
       },
       "failure: Verification failed."},
      {"no result in 75 s", [this](const Uuid&) { loop.advance(75s); }, "failure: Unlock timed out."},
  };
  for (const auto& c : cases) {
    wire = std::make_shared<RecordingWire>();
    const Uuid requestID = unlocking();
    c.fail(requestID);
    const auto cancels = wire->sentCases<LockedUseMessage::Cancel>();
    ASSERT_EQ(cancels.size(), 1u) << c.what;
    EXPECT_EQ(cancels[0].requestID, requestID) << c.what;
    client.handle(LockedUseMessage::Result{requestID, false, std::nullopt});
    client.handle(LockedUseMessage::Result{requestID, false, "Unlock not allowed."});
    const Strings tail(events.end() - 2, events.end());
    EXPECT_EQ(tail, (Strings{c.failure, "failure: Could not unlock."})) << c.what;
    // Past the result, the watchdog has nothing to say.
    loop.advance(80s);
    EXPECT_EQ(wire->sentCases<LockedUseMessage::Cancel>().size(), 1u) << c.what;
    client.stop();
    presence.answer = true;
  }
}

TEST_F(DesktopAccessClientTest, ALockIsAskedOnceAndItsResultGoesFirst) {
  struct Case {
    const char* what;
    bool success;
    std::optional<std::string> reason;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"locked", true, std::nullopt, "disconnect"},
      {"refused", false, "The screen locker did not start.", "failure: The screen locker did not start."},
      {"refused without a reason", false, std::nullopt, "failure: Could not lock the computer."},
  };
  for (const auto& c : cases) {
    wire = std::make_shared<RecordingWire>();
    const Uuid unlockID = unlocking();
    client.lock();
    client.lock();
    const auto locks = wire->sentCases<LockedUseMessage::Lock>();
    ASSERT_EQ(locks.size(), 1u) << c.what;
    client.handle(LockedUseMessage::Result{locks[0].requestID, c.success, c.reason});
    EXPECT_EQ(events, (Strings{"status: Locking…", c.event})) << c.what;
    // The unlock is still pending: its result is taken after the lock's.
    client.handle(LockedUseMessage::Result{unlockID, false, std::nullopt});
    EXPECT_EQ(events.back(), "failure: Could not unlock.") << c.what;
    client.stop();
    events.clear();
  }
}

TEST_F(DesktopAccessClientTest, StopWithAnUnlockPendingCancelsItOnceAndCallsNothing) {
  const Uuid requestID = unlocking();
  client.handle(challengeFor(requestID));
  client.stop();
  client.stop();
  runSigning();
  loop.advance(80s);
  const auto cancels = wire->sentCases<LockedUseMessage::Cancel>();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].requestID, requestID);
  EXPECT_EQ(events, Strings{"status: Verifying…"});
  EXPECT_FALSE(client.showUnlockPrompt());
  EXPECT_FALSE(client.supportsLock());
  EXPECT_TRUE(wire->sentCases<LockedUseMessage::Proof>().empty());
  EXPECT_EQ(presence.cancels, 1);
}

TEST_F(DesktopAccessClientTest, UnlockNeedsAnOpenSignalAndARequest) {
  struct Case {
    const char* what;
    bool open;
    bool withRequest;
  };
  for (const auto& c : std::vector<Case>{{"closed", false, true}, {"no request", true, false}}) {
    wire = std::make_shared<RecordingWire>();
    ASSERT_TRUE(start(true, c.withRequest));
    client.handle(accessStatus(LockState::locked, true, true));
    client.handle(accessStatus(LockState::locked, true, true));
    wire->open = c.open;
    client.unlock();
    EXPECT_TRUE(client.showUnlockPrompt()) << c.what;
    EXPECT_TRUE(wire->sentCases<LockedUseMessage::Prepare>().empty()) << c.what;
  }
}

}  // namespace
}  // namespace hx
