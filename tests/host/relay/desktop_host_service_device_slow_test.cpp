// The host's relay service end to end: the test relay service over TLS and a
// remote device written in Node (its own crypto), which pairs from the
// pairing text, greets and talks over the sealed channel.
#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "core/trust/short_pairing.h"
#include "host/relay/desktop_host_service.h"
#include "platform/net/beast_https_client.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/blocking_https_exchange.h"
#include "tests/support/relay/fake_peer_hosts.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using test::FakeRelay;
using test::RelayDevicePeer;

class DesktopHostServiceDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device's greetings carry the real time.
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
            // The test relay stands for the built-in service: short codes resolve.
            .officialServices = {*Url::parse(relay.origin())}});
    service->onPeer = [this](std::shared_ptr<DesktopSignal> signal) {
      signal->onClose = [this](const std::optional<std::string>& why) {
        calls.push_back("closed " + why.value_or("-"));
        // What the relay had heard of it by then.
        const Json events = relay.control({{"op", "events"}}).at("events");
        for (const auto& e : events) {
          if (e.value("type", "") == "revoke") calls.push_back("relay had the revoke already");
        }
      };
      peers.push_back(std::move(signal));
    };
    service->onPairing = [this](const std::string& text) { calls.push_back("onPairing " + text); };
    service->onPairingRenew = [this] {
      calls.push_back("onPairingRenew");
      service->invite();  // as the host model does
    };
    service->onError = [this](const std::string& e) { errors.push_back(e); };
    service->start();
    ASSERT_TRUE(loop.runUntil([&] { return service->transport()->ready(); }, Seconds(20)));
  }

  const RelayDevice& host() { return service->transport()->credentials().device; }
  bool waitUntil(const std::function<bool()>& done) { return loop.runUntil(done, Seconds(20)); }
  // The text the host shows, once it has one.
  std::string pairingText() {
    std::string text;
    waitUntil([&] {
      for (const auto& c : calls) {
        if (c.starts_with("onPairing ") && c.size() > 10) text = c.substr(10);
      }
      return !text.empty();
    });
    return text;
  }
  // Pairs `device` as its user would: the code from the pairing text, the
  // link the relay holds for it, the token inside.
  Json pair(RelayDevicePeer& device) {
    service->invite();
    const std::string text = pairingText();
    EXPECT_TRUE(text.starts_with("halvix://p/")) << text;
    net::BeastHttpsClient https({.trustedCertificates = relay.caFile()});
    test::BlockingHttpsExchange exchange(https);
    std::string link;
    ShortPairing::resolve(*ShortPairing::code(text), {*Url::parse(relay.origin())}, exchange,
                          loop.wallNow(), [&](ShortPairing::Resolution r) {
                            if (auto* found = std::get_if<std::string>(&r)) link = *found;
                          });
    const RelayPairing pairing = RelayPairing::decode(link, loop.wallNow());
    EXPECT_EQ(pairing.host.publicKey, host().publicKey);
    EXPECT_EQ(device.request({{"op", "connect"}, {"service", relay.origin()}, {"endpoint", "desktop"},
                              {"hostID", host().id}, {"pairingToken", pairing.token}})
                  .value("ready", false),
              true);
    return greet(device, pairing.token);
  }
  Json greet(RelayDevicePeer& device, const std::optional<std::string>& token = {}) {
    Json hello{{"op", "hello"}, {"endpoint", "desktop"}, {"to", host().id},
               {"toEndpoint", "desktop"}, {"wait", false}};
    if (token) hello["pairingToken"] = *token;
    const std::size_t before = peers.size();
    EXPECT_TRUE(device.request(hello).contains("ok"));
    waitUntil([&] { return peers.size() > before || !errors.empty(); });
    return device.request({{"op", "accept"}, {"endpoint", "desktop"},
                           {"expectedKey", toJson(host().publicKey)}, {"timeoutMs", 5000}});
  }

  FakeRelay relay;
  ManualEventLoop loop;
  test::TempFolder temp;
  KeychainStore keychain{temp.path()};
  PairingStore store{temp.path(), keychain};
  std::vector<std::string> calls;
  std::vector<std::string> errors;
  std::vector<std::shared_ptr<DesktopSignal>> peers;
  std::unique_ptr<DesktopHostService> service;
};

TEST_F(DesktopHostServiceDeviceTest, PairsADeviceThroughAnOpenInvitation) {
  RelayDevicePeer phone(relay, loop, "Phone");
  ASSERT_EQ(pair(phone).value("ok", false), true);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(store.load<TrustedKeys>("host-trusted")->at(phone.id()), phone.publicKey());
  // The invitation ended, and the next one followed at once.
  const auto renew = std::ranges::find(calls, "onPairingRenew");
  ASSERT_NE(renew, calls.end());
  EXPECT_EQ(*(renew - 1), "onPairing ");
  ASSERT_TRUE(service->openInvitation());
  relay.waitFor(loop, {{"kind", "received"}, {"type", "invite"}}, relay.waitFor(loop, {{"kind", "paired"}}).at("seq"));

  // Signal messages both ways through the sealed channel.
  peers[0]->send(SignalMessage(SignalMessage::Busy{"Someone"}));
  relay.waitFor(loop, {{"kind", "sent"}, {"type", "route"}, {"device", phone.id()}});
  EXPECT_EQ(parseJson(phone.request({{"op", "receive"}, {"endpoint", "desktop"}}).at("text").get<std::string>()),
            parseJson(R"({"busy":{"_0":"Someone"}})"));
  std::vector<SignalMessage> received;
  peers[0]->onMessage = [&](const SignalMessage& m) { received.push_back(m); };
  phone.request({{"op", "seal"}, {"endpoint", "desktop"}, {"text", R"({"ping":{}})"}});
  ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
  EXPECT_TRUE(received[0].is<SignalMessage::Ping>());
}

TEST_F(DesktopHostServiceDeviceTest, RefusesReplaysAndGreetingsForOtherEndpoints) {
  RelayDevicePeer phone(relay, loop, "Phone");
  ASSERT_EQ(pair(phone).value("ok", false), true);
  phone.request({{"op", "resendHello"}, {"endpoint", "desktop"}});
  ASSERT_TRUE(waitUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"Couldn't verify device: Reconnect."});
  EXPECT_TRUE(peers[0]->isOpen());

  errors.clear();
  phone.request({{"op", "hello"}, {"endpoint", "desktop"}, {"to", host().id},
                 {"toEndpoint", "desktop"}, {"receiverEndpoint", "files"}, {"wait", false}});
  ASSERT_TRUE(waitUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"Couldn't verify device: Device not authorized."});
  EXPECT_EQ(peers.size(), 1u);
}

TEST_F(DesktopHostServiceDeviceTest, RevocationClosesTheChannelFirst) {
  RelayDevicePeer phone(relay, loop, "Phone");
  ASSERT_EQ(pair(phone).value("ok", false), true);
  service->expireInvitation();
  calls.clear();
  service->revoke(phone.id());
  EXPECT_EQ(calls.front(), "files.removePeer " + phone.id());
  const auto closed = std::ranges::find(calls, "closed Access removed");
  ASSERT_NE(closed, calls.end());
  EXPECT_EQ(std::ranges::find(calls, "relay had the revoke already"), calls.end());
  relay.waitFor(loop, {{"kind", "received"}, {"type", "revoke"}, {"message", {{"to", phone.id()}}}});
  // The relay confirms; the host asks for the list again.
  const auto confirmed = relay.waitFor(loop, {{"kind", "sent"}, {"type", "revoked"}}).at("seq");
  relay.waitFor(loop, {{"kind", "received"}, {"type", "devices"}}, confirmed);

  // Let the device back onto the relay: the host itself still refuses it.
  relay.registerClient(phone, host().id);
  ASSERT_EQ(phone.request({{"op", "connect"}, {"service", relay.origin()}, {"endpoint", "desktop"},
                           {"hostID", host().id}})
                .value("ready", false),
            true);
  phone.request({{"op", "hello"}, {"endpoint", "desktop"}, {"to", host().id},
                 {"toEndpoint", "desktop"}, {"wait", false}});
  ASSERT_TRUE(waitUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"Couldn't verify device: Device not authorized."});
}

TEST_F(DesktopHostServiceDeviceTest, ShowsTheShortLinkOnlyForANormalisedCode) {
  service->onPairingRenew = nullptr;
  relay.control({{"op", "configure"}, {"pairingCodes", {"12345678", "1234-5678", " 12345678 "}}});
  for (const std::string code : {"12345678", "1234-5678", " 12345678 "}) {
    SCOPED_TRACE(code);
    calls.clear();
    service->invite();
    const std::string text = pairingText();
    if (code == "12345678") {
      EXPECT_EQ(text, "halvix://p/12345678");
    } else {
      EXPECT_EQ(text, service->openInvitation()->encoded());
    }
  }

  // Without an open invitation the relay's answer shows nothing.
  service->expireInvitation();
  calls.clear();
  const std::int64_t since = relay.lastSeq();
  relay.control({{"op", "send"}, {"device", host().id},
                 {"message", {{"type", "invited"}, {"pairingCode", "87654321"}}}});
  relay.waitFor(loop, {{"kind", "sent"}, {"type", "invited"}}, since);
  loop.runUntil([] { return false; }, Seconds(0.2));
  EXPECT_TRUE(calls.empty());
}

TEST_F(DesktopHostServiceDeviceTest, KeepsAtMostTwentyFourSessions) {
  // Nine paired devices; eight fill the table greeting from all three endpoints.
  std::vector<std::unique_ptr<RelayDevicePeer>> devices;
  TrustedKeys trusted;
  Json listed = Json::array();
  for (int i = 0; i < 9; ++i) {
    devices.push_back(std::make_unique<RelayDevicePeer>(relay, loop, "Phone " + std::to_string(i)));
    relay.registerClient(*devices.back(), host().id);
    trusted[devices.back()->id()] = devices.back()->publicKey();
  }
  store.save("host-trusted", trusted);
  // The relay's next device list makes the host read its keys again.
  relay.control({{"op", "send"}, {"device", host().id},
                 {"message", {{"type", "devices"}, {"devices", Json::array()}}}});
  const auto greet = [&](RelayDevicePeer& device, const std::string& endpoint) {
    EXPECT_EQ(device.request({{"op", "connect"}, {"service", relay.origin()},
                              {"endpoint", endpoint}, {"hostID", host().id}})
                  .value("ready", false),
              true);
    return device.request({{"op", "hello"}, {"endpoint", endpoint}, {"to", host().id},
                           {"toEndpoint", "desktop"}, {"expectedKey", toJson(host().publicKey)},
                           {"timeoutMs", 5000}});
  };
  for (int i = 0; i < 8; ++i) {
    for (const char* endpoint : {"desktop", "chat", "files"}) {
      ASSERT_TRUE(greet(*devices[i], endpoint).contains("ok")) << i << " " << endpoint;
    }
  }
  EXPECT_EQ(service->sessionCount(), 24u);
  EXPECT_TRUE(errors.empty());

  EXPECT_FALSE(greet(*devices[8], "desktop").contains("ok"));
  EXPECT_EQ(errors, std::vector<std::string>{"Couldn't verify device: Device not authorized."});
  // A device with a session already filed may still replace it.
  EXPECT_TRUE(greet(*devices[0], "chat").contains("ok"));
  EXPECT_EQ(service->sessionCount(), 24u);
}

}  // namespace
}  // namespace hx
