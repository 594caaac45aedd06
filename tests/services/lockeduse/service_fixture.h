#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/trust/crypto.h"
#include "platform/runtime/manual_event_loop.h"
#include "services/lockeduse/guard_endpoint.h"
#include "services/lockeduse/host_endpoint.h"
#include "services/lockeduse/plugin_endpoint.h"
#include "services/lockeduse/service_state.h"
#include "tests/support/fake_locked_use_system.h"
#include "tests/support/temp_folder.h"

namespace hx::test {

// An installer that only counts; installed from the start.
class FakeAuthorizationInstaller : public AuthorizationInstaller {
 public:
  using AuthorizationInstaller::AuthorizationInstaller;
  bool isInstalled() override { return installed; }
  void install(const std::filesystem::path& module) override {
    ++installs;
    installedModule = module;
    ensureStateDirectory();
    installed = true;
  }
  void uninstall() override {
    ++uninstalls;
    installed = false;
  }

  bool installed = true;
  int installs = 0;
  int uninstalls = 0;
  std::filesystem::path installedModule;
};

// The service's state over fakes and virtual time, in a private folder of
// this test's user, with the endpoints' requests sent as JSON text.
struct LockedUseServiceFixture {
  static constexpr std::uint32_t user = 1000;
  static constexpr std::uint32_t loginSession = 100001;
  static constexpr std::int32_t guardPID = 4242;

  TempFolder temp;
  ManualEventLoop loop;
  FakeAuthorizationInstaller installer{temp / "halvix" / "locked-use", geteuid()};
  FakeLockedUseSystem system;
  std::filesystem::path module = temp / "pam_halvix.so";
  std::unique_ptr<ServiceState> state;
  crypto::P256PrivateKey device = crypto::P256PrivateKey::generate();

  LockedUseServiceFixture() {
    system.consoleUser = user;
    start();
  }

  // (Re)starts the service on the same folder.
  void start() {
    state.reset();
    state = std::make_unique<ServiceState>(loop, ServiceState::Parts{installer, system, module});
  }

  HostEndpoint host(std::uint32_t uid = user) { return HostEndpoint(*state, uid, Uuid::random()); }
  GuardEndpoint guard(std::uint32_t uid = user, std::int32_t pid = guardPID) { return GuardEndpoint(*state, uid, pid); }

  static Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

  template <class Endpoint>
  static EndpointAnswer send(Endpoint& endpoint, const LockedUseServiceRequest& request) {
    return endpoint.handle(bytes(encodeJson(request)));
  }
  template <class Endpoint>
  static LockedUseServiceReply ok(Endpoint& endpoint, const LockedUseServiceRequest& request) {
    const auto answer = send(endpoint, request);
    if (!answer.ok()) {
      ADD_FAILURE() << rawValue(request.operation) << " failed: " << answer.errorText;
      return {};
    }
    return decodeJson<LockedUseServiceReply>(*answer.replyJson);
  }
  template <class Endpoint>
  static std::string failure(Endpoint& endpoint, const LockedUseServiceRequest& request) {
    const auto answer = send(endpoint, request);
    if (answer.ok()) ADD_FAILURE() << rawValue(request.operation) << " succeeded";
    return answer.errorText;
  }

  static LockedUseServiceRequest op(LockedUseServiceRequest::Operation operation) {
    LockedUseServiceRequest request;
    request.operation = operation;
    return request;
  }
  LockedUseServiceRequest keyRequest(LockedUseServiceRequest::Operation operation, const std::string& deviceID = "phone",
                                     std::optional<Bytes> key = std::nullopt) const {
    auto request = op(operation);
    request.deviceID = deviceID;
    request.key = key.value_or(device.publicKey());
    return request;
  }
  static UnlockBinding binding(std::uint32_t userID = user, std::uint32_t session = loginSession) {
    return UnlockBinding{"host", "phone", userID, session, Uuid::random(), Uuid::random()};
  }
  static LockedUseServiceRequest withBinding(LockedUseServiceRequest::Operation operation, const UnlockBinding& b) {
    auto request = op(operation);
    request.binding = b;
    return request;
  }
  LockedUseServiceRequest proof(const UnlockChallenge& challenge) const {
    auto request = withBinding(LockedUseServiceRequest::Operation::verify, challenge.binding);
    request.proof = UnlockProof{challenge, device.sign(challenge.signingData())};
    return request;
  }
  LockedUseServiceRequest heartbeat(const UnlockBinding& b, std::vector<std::uint32_t> windows = {7}) const {
    auto request = withBinding(LockedUseServiceRequest::Operation::heartbeat, b);
    request.windowIDs = std::move(windows);
    return request;
  }
  static LockedUseServiceRequest arm(std::optional<std::int32_t> pid = guardPID) {
    auto request = op(LockedUseServiceRequest::Operation::arm);
    request.guardPID = pid;
    return request;
  }

  // Registers and approves the device, then takes `endpoint` through
  // challenge and verify: the unlock of the binding is authorized.
  UnlockBinding authorize(HostEndpoint& endpoint) {
    ok(endpoint, keyRequest(LockedUseServiceRequest::Operation::registerKey));
    ok(endpoint, keyRequest(LockedUseServiceRequest::Operation::approve));
    const UnlockBinding b = binding();
    const auto challenged = ok(endpoint, withBinding(LockedUseServiceRequest::Operation::challenge, b));
    if (!challenged.challenge) {
      ADD_FAILURE() << "no challenge";
      return b;
    }
    ok(endpoint, proof(*challenged.challenge));
    return b;
  }

  std::filesystem::path policyPath() const { return installer.stateDirectory() / "devices.json"; }
  Json policyFile() const { return parseJson(readWholeFile(policyPath()).value_or("null")); }
};

}  // namespace hx::test
