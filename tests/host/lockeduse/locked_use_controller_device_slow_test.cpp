// The controller answering a real remote device (tests/support/relay, its
// own crypto in Node) over the test relay: the device's locked-use messages
// arrive on a real DesktopSignal, and the answers go back sealed.
#include "core/codec/json_codec.h"
#include "host/relay/desktop_host_service.h"
#include "tests/host/lockeduse/locked_use_controller_fixture.h"
#include "tests/support/relay/fake_peer_hosts.h"
#include "tests/support/relay/fake_relay.h"

namespace hx {
namespace {

using test::FakeRelay;
using test::RelayDevicePeer;

class LockedUseControllerDeviceTest : public LockedUseControllerTest {
 protected:
  void SetUp() override {
    LockedUseControllerTest::SetUp();
    if (IsSkipped()) return;
    loop.setWallNow(WallTime::now());
    relay = std::make_unique<FakeRelay>();
    service_ = std::make_unique<DesktopHostService>(
        loop, *Url::parse(relay->origin()), "",
        DesktopHostService::Parts{
            .store = store,
            .environment = {.sockets = net::makeWebSocketConnector(loop, relay->socketOptions()),
                            .random = [] { return 0.5; }},
            .chats = std::make_unique<test::FakeProjectChatHost>(relayCalls),
            .files = std::make_unique<test::FakeFileTransferHost>(relayCalls),
            .hostName = "Studio",
            .officialServices = {*Url::parse(relay->origin())}});
    // As the host model does: the signal's locked-use messages go to the
    // controller, each in a task of its own.
    service_->onPeer = [this](std::shared_ptr<DesktopSignal> signal) {
      std::weak_ptr<DesktopSignal> weak = signal;
      signal->onMessage = [this, weak](const SignalMessage& message) {
        const auto* lockedUse = std::get_if<SignalMessage::LockedUse>(&message.value);
        auto wire = weak.lock();
        if (!lockedUse || !wire) return;
        tasks.push_back(spawn(loop, "device message", [this, wire, m = lockedUse->message]() -> Task<void> {
          Task<void> handling = controller->handleMessage(m, wire, host().id, nullptr);
          co_await std::move(handling);
        }));
      };
      peers.push_back(std::move(signal));
    };
    service_->start();
    ASSERT_TRUE(loop.runUntil([&] { return service_->transport()->ready(); }, Seconds(20)));
  }

  const RelayDevice& host() { return service_->transport()->credentials().device; }

  // A device the host already trusts, greeted on the desktop endpoint.
  std::unique_ptr<RelayDevicePeer> trustedDevice() {
    auto device = std::make_unique<RelayDevicePeer>(*relay, loop, "Phone");
    relay->registerClient(*device, host().id);
    store.save("host-trusted", TrustedKeys{{device->id(), device->publicKey()}});
    // The relay's next device list makes the host read its keys again.
    relay->control({{"op", "send"}, {"device", host().id}, {"message", {{"type", "devices"}, {"devices", Json::array()}}}});
    EXPECT_EQ(device->request({{"op", "connect"}, {"service", relay->origin()}, {"endpoint", "desktop"},
                               {"hostID", host().id}})
                  .value("ready", false),
              true);
    EXPECT_TRUE(device->request({{"op", "hello"}, {"endpoint", "desktop"}, {"to", host().id},
                                 {"toEndpoint", "desktop"}, {"expectedKey", toJson(host().publicKey)},
                                 {"timeoutMs", 5000}})
                    .contains("ok"));
    EXPECT_TRUE(loop.runUntil([&] { return !peers.empty(); }, Seconds(20)));
    return device;
  }

  // Sends `message` from the device and gives the host's next signal.
  SignalMessage exchange(RelayDevicePeer& device, const LockedUseMessage& message) {
    device.request({{"op", "seal"}, {"endpoint", "desktop"}, {"text", encodeJson(SignalMessage(SignalMessage::LockedUse{message}))}});
    const Json answer = device.request({{"op", "receive"}, {"endpoint", "desktop"}, {"timeoutMs", 10000}});
    return decodeJson<SignalMessage>(answer.at("text").get<std::string>());
  }

  std::unique_ptr<FakeRelay> relay;
  KeychainStore keychain{temp.path()};
  PairingStore store{temp.path(), keychain};
  std::vector<std::string> relayCalls;
  std::vector<std::shared_ptr<DesktopSignal>> peers;
  std::unique_ptr<DesktopHostService> service_;
};

TEST_F(LockedUseControllerDeviceTest, ARealDeviceGetsItsStatusAndARefusalWhileTheScreenIsUnlocked) {
  startService();
  makeController();
  auto device = trustedDevice();
  ASSERT_FALSE(peers.empty());

  const SignalMessage status = exchange(*device, LockedUseMessage::Query{});
  const auto* lockedUse = std::get_if<SignalMessage::LockedUse>(&status.value);
  ASSERT_TRUE(lockedUse) << encodeJson(status);
  const auto* answer = std::get_if<LockedUseMessage::Status>(&lockedUse->message.value);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status.lock, DesktopLockState::locked);
  EXPECT_TRUE(answer->status.enabled);
  EXPECT_FALSE(answer->status.deviceAuthorized) << "the service approved only device A";

  system.state = DesktopLockState::unlocked;
  SessionRequest request;
  request.display.logicalWidth = 1280;
  request.display.logicalHeight = 800;
  const SignalMessage refusal = exchange(*device, LockedUseMessage::Prepare{Uuid::random(), request});
  EXPECT_EQ(refusal, SignalMessage(SignalMessage::Error{"On. Approved devices only.", std::nullopt}));
  EXPECT_EQ(phase(), LockedUsePhase::locked);
}

}  // namespace
}  // namespace hx
