// The relay's rules as the real clients meet them, on both relays: HalvixRelay
// and the Node test relay (tests/support/relay/fake_relay.mjs). The host's
// relay service runs in process; the devices are the Node test device. Where
// the two relays differ on purpose, the case says so and expects each one's
// own answer. HalvixRelay alone: a pairing outlives a stop and a kill.
#include <gtest/gtest.h>
#include <signal.h>


#include "core/codec/json_codec.h"
#include "core/trust/short_pairing.h"
#include "host/relay/desktop_host_service.h"
#include "platform/net/beast_https_client.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/blocking_https_exchange.h"
#include "tests/support/relay/fake_peer_hosts.h"
#include "tests/support/relay/either_relay.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using test::RelayDevicePeer;

using test::RelayKind;

std::string nameOf(const ::testing::TestParamInfo<RelayKind>& info) {
  return info.param == RelayKind::halvix ? "HalvixRelay" : "NodeRelay";
}

class RelayServiceRoadTest : public ::testing::TestWithParam<RelayKind> {
 protected:
  void SetUp() override {
    loop.setWallNow(WallTime::now());
    service = std::make_unique<DesktopHostService>(
        loop, *Url::parse(relay.origin()), "",
        DesktopHostService::Parts{
            .store = store,
            .environment = {.sockets = net::makeWebSocketConnector(loop, relay.socketOptions()),
                            .random = [] { return 0.5; }},
            .chats = std::make_unique<test::FakeProjectChatHost>(calls),
            .files = std::make_unique<test::FakeFileTransferHost>(calls),
            .hostName = "Studio",
            // Either relay stands for the built-in service: short codes resolve.
            .officialServices = {*Url::parse(relay.origin())}});
    service->onPeer = [this](std::shared_ptr<DesktopSignal> signal) { peers.push_back(std::move(signal)); };
    service->onPairing = [this](const std::string& text) { pairingText = text; };
    service->onPairingRenew = [this] { service->invite(); };
    service->onDevices = [this](const std::vector<DeviceIdentity>& list) { devices = list; };
    service->onError = [this](const std::string& e) { errors.push_back(e); };
    service->start();
    ASSERT_TRUE(hostReady());
  }

  // Runs the loop until the host is connected, moving virtual time on so that
  // its reconnection back-off passes.
  bool hostReady() {
    for (int i = 0; i < 200 && !service->transport()->ready(); ++i) {
      loop.runUntil([&] { return service->transport()->ready(); }, Seconds(0.1));
      loop.advance(Seconds(0.5));
    }
    return service->transport()->ready();
  }
  bool waitUntil(const std::function<bool()>& done) { return loop.runUntil(done, Seconds(20)); }
  const RelayDevice& host() { return service->transport()->credentials().device; }

  // The short code's link, looked up as the device app does.
  ShortPairing::Resolution resolve(const std::string& code) {
    net::BeastHttpsClient https({.trustedCertificates = relay.caFile()});
    test::BlockingHttpsExchange exchange(https);
    std::optional<ShortPairing::Resolution> result;
    ShortPairing::resolve(code, {*Url::parse(relay.origin())}, exchange, loop.wallNow(),
                          [&](ShortPairing::Resolution r) { result = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
    return result.value_or(ConnectionFault::invalidMessage());
  }
  // Pairs `device` as its user would: the host's short code, the link the
  // relay holds for it, the token inside, then the greeting.
  Json pair(RelayDevicePeer& device) {
    pairingText.clear();
    service->invite();
    waitUntil([&] { return pairingText.starts_with("halvix://p/"); });
    EXPECT_TRUE(pairingText.starts_with("halvix://p/")) << pairingText;
    const auto found = resolve(*ShortPairing::code(pairingText));
    const std::string* link = std::get_if<std::string>(&found);
    if (link == nullptr) {
      ADD_FAILURE() << "the code resolved to nothing";
      return Json::object();
    }
    const RelayPairing pairing = RelayPairing::decode(*link, loop.wallNow());
    EXPECT_EQ(pairing.host.publicKey, host().publicKey);
    EXPECT_EQ(connect(device, "desktop", pairing.token).value("ready", false), true);
    return greet(device, pairing.token);
  }
  Json connect(RelayDevicePeer& device, const std::string& endpoint, const std::optional<std::string>& token = {}) {
    Json request{{"op", "connect"}, {"service", relay.origin()}, {"endpoint", endpoint}, {"hostID", host().id}};
    if (token) request["pairingToken"] = *token;
    return device.request(request);
  }
  Json greet(RelayDevicePeer& device, const std::optional<std::string>& token = {}) {
    Json hello{{"op", "hello"}, {"endpoint", "desktop"}, {"to", host().id}, {"toEndpoint", "desktop"}, {"wait", false}};
    if (token) hello["pairingToken"] = *token;
    const std::size_t before = peers.size();
    EXPECT_TRUE(device.request(hello).contains("ok"));
    waitUntil([&] { return peers.size() > before || !errors.empty(); });
    return device.request({{"op", "accept"}, {"endpoint", "desktop"}, {"expectedKey", toJson(host().publicKey)},
                           {"timeoutMs", 5000}});
  }
  // The host's next device list, after the refresh that asks for one.
  std::vector<std::string> listedDevices() {
    devices.reset();
    // In steps, with the real answers to the heartbeat's pings between them.
    for (int step = 0; step < 40 && !devices; ++step) {
      loop.advance(Seconds(1));
      loop.runUntil([&] { return devices.has_value(); }, Seconds(0.2));
    }
    std::vector<std::string> ids;
    for (const auto& d : devices.value_or(std::vector<DeviceIdentity>{})) ids.push_back(d.id);
    return ids;
  }

  test::EitherRelay relay{GetParam()};
  ManualEventLoop loop;
  test::TempFolder temp;
  KeychainStore keychain{temp.path()};
  PairingStore store{temp.path(), keychain};
  std::vector<std::string> calls;
  std::vector<std::string> errors;
  std::string pairingText;
  std::optional<std::vector<DeviceIdentity>> devices;
  std::vector<std::shared_ptr<DesktopSignal>> peers;
  std::unique_ptr<DesktopHostService> service;
};

TEST_P(RelayServiceRoadTest, ADevicePairsByShortCodeGreetsAndSignalsBothWays) {
  RelayDevicePeer phone(relay.caFile(), loop, "Phone");
  ASSERT_EQ(pair(phone).value("ok", false), true);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(errors.empty()) << errors.front();

  peers[0]->send(SignalMessage(SignalMessage::Busy{"Someone"}));
  EXPECT_EQ(parseJson(phone.request({{"op", "receive"}, {"endpoint", "desktop"}}).at("text").get<std::string>()),
            parseJson(R"({"busy":{"_0":"Someone"}})"));
  std::vector<SignalMessage> received;
  peers[0]->onMessage = [&](const SignalMessage& m) { received.push_back(m); };
  phone.request({{"op", "seal"}, {"endpoint", "desktop"}, {"text", R"({"ping":{}})"}});
  ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
}

TEST_P(RelayServiceRoadTest, APairedDeviceComesBackWithoutATokenAndIsInTheHostsDevices) {
  RelayDevicePeer phone(relay.caFile(), loop, "Phone");
  ASSERT_EQ(pair(phone).value("ok", false), true);
  phone.request({{"op", "close"}, {"endpoint", "desktop"}});
  EXPECT_EQ(connect(phone, "chat").value("ready", false), true);
  EXPECT_EQ(listedDevices(), std::vector<std::string>{phone.id()});
}

TEST_P(RelayServiceRoadTest, AnUnknownCodeIsInvalidOrExpired) {
  const auto found = resolve("00000000");
  const auto* fault = std::get_if<ConnectionFault>(&found);
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(std::string(fault->what()), "Invalid or expired code.");
}

TEST_P(RelayServiceRoadTest, ADeviceThatNeverPairedIsRefused) {
  RelayDevicePeer stranger(relay.caFile(), loop, "Stranger");
  EXPECT_EQ(connect(stranger, "chat").value("error", ""), "not_paired");
  EXPECT_EQ(connect(stranger, "chat", std::string(43, 'x')).value("error", ""), "not_paired");
}

TEST_P(RelayServiceRoadTest, ARevokedDeviceIsCutOffAndMustPairAgain) {
  RelayDevicePeer phone(relay.caFile(), loop, "Phone");
  ASSERT_EQ(pair(phone).value("ok", false), true);
  service->revoke(phone.id());
  ASSERT_TRUE(waitUntil([&] {
    return !phone.request({{"op", "state"}, {"endpoint", "desktop"}}).value("open", true);
  }));
  const std::string refusal = connect(phone, "desktop").value("error", "");
  // The Node relay keeps a revoked device's record and says so; HalvixRelay
  // forgets the device, which is then simply not paired.
  EXPECT_EQ(refusal, GetParam() == RelayKind::halvix ? "not_paired" : "revoked");
}

// What each relay answers a device's request that only a host may make, or
// nobody: the differences are by design (HalvixRelay serves a host's
// requests to hosts only).
TEST_P(RelayServiceRoadTest, RequestsBeyondTheProtocolGetTheRelaysOwnAnswer) {
  RelayDevicePeer phone(relay.caFile(), loop, "Phone");
  ASSERT_EQ(pair(phone).value("ok", false), true);
  struct Case {
    const char* type;
    const char* halvix;  // the type of HalvixRelay's answer, and its error
    const char* node;
  };
  const std::vector<Case> cases{
      {"subscribe", "error unsupported", "error unsupported"},
      {"devices", "error unsupported", "devices"},
      {"invite", "error unsupported", "error invalid_invite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    phone.request({{"op", "send"}, {"endpoint", "desktop"}, {"message", {{"type", c.type}}}});
    const Json answer = phone.request({{"op", "message"}, {"endpoint", "desktop"}, {"timeoutMs", 10000}});
    ASSERT_TRUE(answer.contains("message")) << answer.dump();
    const Json& m = answer.at("message");
    std::string seen = m.value("type", "");
    if (m.contains("error")) seen += " " + m.at("error").get<std::string>();
    EXPECT_EQ(seen, GetParam() == RelayKind::halvix ? c.halvix : c.node);
  }
}

INSTANTIATE_TEST_SUITE_P(BothRelays, RelayServiceRoadTest, ::testing::Values(RelayKind::halvix, RelayKind::node),
                         nameOf);

// --- HalvixRelay alone ---------------------------------------------------------------------

class HalvixRelayRestartTest : public RelayServiceRoadTest {};

TEST_P(HalvixRelayRestartTest, APairingOutlivesAStopAndAKill) {
  RelayDevicePeer phone(relay.caFile(), loop, "Phone");
  ASSERT_EQ(pair(phone).value("ok", false), true);
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    relay.halvix().stop(signal);
    relay.halvix().start();
    EXPECT_EQ(connect(phone, "desktop").value("ready", false), true);
    ASSERT_TRUE(hostReady());
    EXPECT_EQ(listedDevices(), std::vector<std::string>{phone.id()});
    EXPECT_EQ(greet(phone).value("ok", false), true);
  }
}

INSTANTIATE_TEST_SUITE_P(HalvixRelayOnly, HalvixRelayRestartTest, ::testing::Values(RelayKind::halvix), nameOf);

}  // namespace
}  // namespace hx
