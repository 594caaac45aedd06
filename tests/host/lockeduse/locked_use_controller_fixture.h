#pragma once

// The locked-use controller against the scripted fake service on a real
// socket, with the system facts, the registration and the user's
// confirmation as fakes. Devices talk through recording wires.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "host/lockeduse/locked_use_controller.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_locked_use_system.h"
#include "tests/support/fake_login_item.h"
#include "tests/support/fake_permission_probe.h"
#include "tests/support/fake_service_registration.h"
#include "tests/support/fake_user_presence.h"
#include "tests/support/lockeduse/fake_locked_use_service.h"
#include "tests/support/temp_folder.h"

namespace hx {

namespace test {

// What the privacy-guard control (built separately) does to the controller,
// so that these tests can stand in for it.
struct LockedUseControllerAccess {
  static void guardStarted(LockedUseController& c, int input) {
    c.guardRunning_ = true;
    c.guardInput_ = input;
  }
  static void guardStopped(LockedUseController& c) {
    c.guardRunning_ = false;
    c.guardInput_ = -1;
  }
  // The curtain is up and the login screen passed: the pending unlock moves
  // to the active one.
  static void unlocked(LockedUseController& c, MonotonicTime now) {
    const UnlockBinding binding = c.pending_->binding;
    c.change([&](LockedUseController::Published& p) {
      p.lifecycle.screenProtected(binding.requestID, now);
      p.lifecycle.unlocked(binding.requestID, now);
    });
    c.activeBinding_ = binding;
    c.pending_.reset();
  }
};

// A device's signalling wire that keeps what the host sent.
class RecordingWire : public SignalWire {
 public:
  explicit RecordingWire(std::string deviceID) { device_.id = std::move(deviceID); }
  const Uuid& id() const override { return id_; }
  const DeviceIdentity& device() const override { return device_; }
  bool isOpen() const override { return open; }
  void send(const SignalMessage& message) override { sent.push_back(message); }

  // The locked-use message of the last thing sent, if it was one.
  template <class C>
  const C* last() const {
    if (sent.empty()) return nullptr;
    const auto* lockedUse = std::get_if<SignalMessage::LockedUse>(&sent.back().value);
    return lockedUse ? std::get_if<C>(&lockedUse->message.value) : nullptr;
  }
  const SignalMessage::Error* lastError() const {
    return sent.empty() ? nullptr : std::get_if<SignalMessage::Error>(&sent.back().value);
  }

  bool open = true;
  std::vector<SignalMessage> sent;

 private:
  Uuid id_ = Uuid::random();
  DeviceIdentity device_;
};

}  // namespace test

// Public, so that tables of cases can arrange the fixture.
class LockedUseControllerTest : public ::testing::Test {
 public:
  static constexpr const char* unit = "org.halvix.app.locked-use.service";
  static constexpr const char* hostID = "host-1";
  static constexpr uid_t user = 1000;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service's peer must run as root, so the fake service does";
    if (auto fault = lockeduse::installedChainFault(test::FakeLockedUseService::program(), 0)) GTEST_SKIP() << *fault;
    registration.enabled.insert(unit);
  }

  static Json respond(const LockedUseServiceReply& reply, bool hold = false) {
    Json response = Json::object();
    response["kind"] = "reply";
    response["json"] = encodeJson(reply);
    if (hold) response["hold"] = true;
    return response;
  }
  static Json respondError(const std::string& text) {
    Json body = Json::object();
    body["error"] = text;
    Json response = Json::object();
    response["kind"] = "error";
    response["json"] = dumpJson(body);
    return response;
  }
  static Bytes key(char c) { return Bytes(65, static_cast<std::uint8_t>(c)); }
  // On, with device "A" approved and "B" only registered.
  static LockedUseServiceReply onState() {
    return {.enabled = true, .authorizedDevices = {{"A", key('a')}}, .registeredKeys = {{"A", key('a')}, {"B", key('b')}}};
  }
  static LockedUseServiceReply withChallenge() {
    LockedUseServiceReply reply = onState();
    reply.challenge = UnlockChallenge{.binding = {.hostID = "as the service made it"}, .nonce = Bytes(32, 7)};
    return reply;
  }
  // The usual service: on, challenges and proofs accepted, unless `script`
  // says otherwise for an operation.
  void startService(Json script = Json::object()) {
    if (!script.contains("status")) script["status"] = Json::array({respond(onState())});
    if (!script.contains("challenge")) script["challenge"] = Json::array({respond(withChallenge())});
    if (!script.contains("install")) script["install"] = Json::array({respond(onState())});
    // The old service goes first: on its way out it removes the socket at
    // this path, which must not be the new one's.
    service.reset();
    service = std::make_unique<test::FakeLockedUseService>(
        test::FakeLockedUseService::Options{.socket = temp / "org.halvix.app.locked-use", .script = std::move(script)});
  }

  LockedUseController::Environment environment() {
    return {.service = {.registration = &registration,
                        .unit = unit,
                        .socketPath = temp / "org.halvix.app.locked-use",
                        .serviceRequirement =
                            [] {
                              return lockeduse::PeerRequirement{.user = lockeduse::PeerRequirement::User::root,
                                                                .programs = {test::FakeLockedUseService::program()}};
                            }},
            .system = &system,
            .presence = &presence,
            .launchAgent = &launchAgent,
            .permissions = &permissions,
            .runsInstalled = [this] { return installed; },
            .userID = user,
            .desktopRefusal = desktopRefusal};
  }

  // Makes the controller and lets its first refresh finish.
  void makeController() {
    controller = std::make_unique<LockedUseController>(loop, environment());
    controller->onChange = [this] { ++changes; };
    controller->onStopDesktop = [this] { calls.push_back("stop desktop"); };
    controller->launchGuard = [this](const UnlockBinding& b) { calls.push_back("launch guard " + b.deviceID); };
    if (registration.enabled.count(unit)) {
      ASSERT_TRUE(loop.runUntil([&] { return controller->published().enabled; }));
      expectRequest("status");
    }
  }

  // Reads the fake's lines up to the request for `operation`, which the
  // loop has already sent.
  void expectRequest(const std::string& operation) {
    // Background calls start from the loop's queue, and on a busy machine
    // their connection may need the loop again: it runs between tries.
    std::vector<std::string> seen;
    for (int tries = 0; tries < 3000 && seen.size() < 10; ++tries) {
      loop.runUntilIdle();
      const auto line = service->lineWithin(10);
      if (!line) continue;
      seen.push_back(*line);
      if (seen.back() == "request " + operation) return;
    }
    ADD_FAILURE() << "no request " << operation << " after " << testing::PrintToString(seen);
  }

  std::shared_ptr<bool> start(Task<void> task) {
    auto done = std::make_shared<bool>(false);
    tasks.push_back(spawn(loop, "controller test", [done, task = std::make_shared<Task<void>>(std::move(task))]() -> Task<void> {
      co_await std::move(*task);
      *done = true;
    }));
    loop.runUntilIdle();
    return done;
  }
  void run(Task<void> task) {
    auto done = start(std::move(task));
    ASSERT_TRUE(loop.runUntil([&] { return *done; }));
  }
  void send(const std::shared_ptr<test::RecordingWire>& wire, LockedUseMessage message) {
    run(controller->handleMessage(std::move(message), wire, hostID, [this](const SessionRequest&) { calls.push_back("desktop"); }));
  }

  static SessionRequest sessionOf(std::int64_t width, std::int64_t height) {
    SessionRequest request;
    request.display.logicalWidth = width;
    request.display.logicalHeight = height;
    return request;
  }
  static LockedUseMessage prepare(const Uuid& requestID, std::int64_t width = 1280, std::int64_t height = 800) {
    return LockedUseMessage::Prepare{requestID, sessionOf(width, height)};
  }
  // The binding the host must build for `wire` and `requestID`.
  UnlockBinding bindingFor(const test::RecordingWire& wire, const Uuid& requestID) {
    return {.hostID = hostID,
            .deviceID = wire.device().id,
            .userID = user,
            .loginSessionID = system.auditSession,
            .connectionID = wire.id(),
            .requestID = requestID};
  }
  static LockedUseMessage proofFor(const UnlockBinding& binding) {
    return LockedUseMessage::Proof{UnlockProof{.challenge = {.binding = binding, .nonce = Bytes(32, 7)}, .signature = Bytes(70, 1)}};
  }
  LockedUsePhase phase() const { return controller->published().lifecycle.phase(); }

  ManualEventLoop loop;
  test::TempFolder temp;
  test::FakeServiceRegistration registration;
  test::FakeLockedUseSystem system;
  test::FakeUserPresence presence;
  std::unique_ptr<test::FakeLockedUseService> service;
  test::FakeLoginItem launchAgent;
  test::FakePermissionProbe permissions;
  bool installed = true;
  std::optional<std::string> desktopRefusal;
  std::vector<std::string> calls;
  int changes = 0;
  std::unique_ptr<LockedUseController> controller;
  std::vector<TaskHandle> tasks;
};

}  // namespace hx
