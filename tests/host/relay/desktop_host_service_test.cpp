// The host's relay service against a relay played by hand on fake sockets,
// with devices made of the core's sealed channel, in virtual time.
#include "host/relay/desktop_host_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/codec/json_codec.h"
#include "core/trust/short_pairing.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/relay/fake_peer_hosts.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

constexpr const char* kNotAuthorized = "Couldn't verify device: Device not authorized.";
constexpr const char* kReconnect = "Couldn't verify device: Reconnect.";

// A remote device: its key and one sealed channel per greeting.
struct Device {
  crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
  std::string id = RelayDevice::make("Phone", key.publicKey()).id;
};

class DesktopHostServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { sockets->autoPong = true; }

  void make(const std::string& token = "", const std::string& address = "https://relay.example") {
    auto chatHost = std::make_unique<test::FakeProjectChatHost>(calls);
    auto fileHost = std::make_unique<test::FakeFileTransferHost>(calls);
    chats = chatHost.get();
    files = fileHost.get();
    service = std::make_unique<DesktopHostService>(
        loop, *Url::parse(address), token,
        DesktopHostService::Parts{
            .store = store,
            .environment = {.sockets = sockets, .random = [] { return 0.5; }},
            .chats = std::move(chatHost),
            .files = std::move(fileHost),
            .hostName = "Studio",
            .officialServices = official});
    service->onPeer = [this](std::shared_ptr<DesktopSignal> signal) {
      calls.push_back("onPeer " + signal->device().id);
      signal->onClose = [this, id = signal->device().id](const std::optional<std::string>& why) {
        calls.push_back("closed " + id + " " + why.value_or("-"));
      };
      peers.push_back(std::move(signal));
    };
    service->onReady = [this] { calls.push_back("onReady"); };
    service->onDisconnect = [this] { calls.push_back("onDisconnect"); };
    service->onPairing = [this](const std::string& text) {
      calls.push_back("onPairing " + text);
      pairingTexts.push_back(text);
    };
    service->onPairingRenew = [this] { calls.push_back("onPairingRenew"); };
    service->onDevices = [this](const std::vector<DeviceIdentity>& list) {
      std::string line = "onDevices";
      for (const auto& d : list) line += " " + d.id;
      calls.push_back(line);
    };
    service->onError = [this](const std::string& e) { errors.push_back(e); };
  }
  void signIn() {
    service->start();
    loop.runUntilIdle();
    relay().deliver(Json{{"type", "challenge"}, {"nonce", std::string(43, 'n')}});
    RelayMessage ready("ready");
    ready.device = service->transport()->credentials().device;
    relay().deliver(ready.toJson());
    loop.runUntilIdle();
  }
  test::FakeConnection& relay() { return sockets->last(); }
  std::size_t sentOfType(const std::string& type) {
    loop.runUntilIdle();
    return relay().sentOfType(type).size();
  }
  const std::string& hostID() { return service->transport()->credentials().device.id; }

  // A device's greeting of the host, from its `endpoint`.
  std::unique_ptr<SecureRelayChannel> channelOf(const Device& device,
                                                const std::string& endpoint = "desktop",
                                                std::optional<std::string> token = {},
                                                const std::string& receiverEndpoint = "desktop") {
    return std::make_unique<SecureRelayChannel>(device.key, hostID(), endpoint, receiverEndpoint,
                                                std::move(token), std::nullopt, loop.wallNow());
  }
  void greet(const Device& device, const SecureRelayChannel& channel,
             const std::string& endpoint = "desktop") {
    RelayEnvelope envelope("hello");
    envelope.hello = channel.localHello();
    route(device, endpoint, encodeJson(envelope));
  }
  void route(const Device& device, const std::string& endpoint, const std::string& payload) {
    RelayMessage m("route");
    m.from = device.id;
    m.fromEndpoint = endpoint;
    m.payload = Bytes(payload.begin(), payload.end());
    relay().deliver(m.toJson());
    loop.runUntilIdle();
  }
  void trust(const std::vector<const Device*>& devices) {
    TrustedKeys keys;
    for (const Device* d : devices) keys[d->id] = d->key.publicKey();
    store.save("host-trusted", keys);
  }
  void deliverDevices(const std::vector<const Device*>& devices, const std::string& role = "client") {
    RelayMessage list("devices");
    list.devices.emplace();
    for (const Device* d : devices) {
      RelayDevice record = RelayDevice::make("Phone " + d->id.substr(0, 4), d->key.publicKey(), hostID());
      record.role = role;
      list.devices->push_back(record);
    }
    relay().deliver(list.toJson());
    loop.runUntilIdle();
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeWebSocketConnector> sockets =
      std::make_shared<test::FakeWebSocketConnector>(loop);
  test::TempFolder temp;
  KeychainStore keychain{temp.path()};
  PairingStore store{temp.path(), keychain};
  std::vector<std::string> calls;
  std::vector<std::string> errors;
  std::vector<std::string> pairingTexts;
  std::vector<Url> official;
  test::FakeProjectChatHost* chats = nullptr;
  test::FakeFileTransferHost* files = nullptr;
  std::unique_ptr<DesktopHostService> service;
  std::vector<std::shared_ptr<DesktopSignal>> peers;
};

TEST_F(DesktopHostServiceTest, MakesItsIdentityOnceAndKeepsIt) {
  make("bootstrap");
  const auto stored = store.load<RelayCredentials>("host");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device.name, "Studio");
  EXPECT_EQ(stored->device.role, "host");
  EXPECT_EQ(stored->device.hostID, stored->device.id);
  EXPECT_EQ(stored->enrollment, "bootstrap");
  EXPECT_EQ(chats->boundFiles, files);

  // Later starts take the stored identity; only the address follows the setting.
  service.reset();
  make("another token", "https://other.example/relay");
  EXPECT_EQ(service->transport()->credentials().device.id, stored->device.id);
  EXPECT_EQ(service->transport()->credentials().enrollment, "bootstrap");
  EXPECT_EQ(service->transport()->credentials().service.text, "https://other.example/relay");
  EXPECT_EQ(store.load<RelayCredentials>("host")->service.text, "https://relay.example");
  signIn();
  EXPECT_EQ(store.load<RelayCredentials>("host")->service.text, "https://other.example/relay");
  EXPECT_FALSE(store.load<RelayCredentials>("host")->enrollment);
  EXPECT_EQ(sentOfType("devices"), 1u);
  EXPECT_NE(std::ranges::find(calls, "onReady"), calls.end());
}

TEST_F(DesktopHostServiceTest, AnUnreadableStoreFailsTheConstruction) {
  LocalCredentialVault(temp / "Credentials" / "org.halvix.app").write(Bytes{'{'}, "v2:host");
  EXPECT_THROW(make(), DecodeError);
  EXPECT_EQ(sockets->connections().size(), 0u);
}

TEST_F(DesktopHostServiceTest, AStoreThatCannotBeWrittenStopsTheServiceOnReady) {
  make();
  // A damaged vault key: every later write fails.
  std::ofstream(temp / "Credentials" / "org.halvix.app" / "master.key", std::ios::trunc) << "short";
  signIn();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(service->isRunning());
  EXPECT_EQ(sentOfType("devices"), 0u);
  EXPECT_EQ(std::ranges::find(calls, "onReady"), calls.end());
}

TEST_F(DesktopHostServiceTest, RefreshesDevicesAndIceEvery30Seconds) {
  make();
  signIn();
  ASSERT_EQ(sentOfType("devices"), 1u);
  loop.advance(Seconds(29.9));
  EXPECT_EQ(sentOfType("ice"), 0u);
  loop.advance(Seconds(0.1));
  EXPECT_EQ(sentOfType("devices"), 2u);
  EXPECT_EQ(sentOfType("ice"), 1u);
  loop.advance(Seconds(30));
  EXPECT_EQ(sentOfType("devices"), 3u);
  EXPECT_EQ(sentOfType("ice"), 2u);
  service->stop();
  loop.advance(Seconds(60));
  EXPECT_EQ(relay().sentOfType("devices").size(), 3u);
}

TEST_F(DesktopHostServiceTest, OpensChannelsForPairedDevices) {
  Device phone;
  trust({&phone});
  make();
  signIn();
  deliverDevices({&phone});
  auto channel = channelOf(phone);
  greet(phone, *channel);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]->device().id, phone.id);
  EXPECT_EQ(peers[0]->device().name, "Phone " + phone.id.substr(0, 4));
  EXPECT_TRUE(peers[0]->isOpen());
  EXPECT_TRUE(errors.empty());

  // Chat and file sessions go to their hosts.
  for (const char* endpoint : {"chat", "files"}) {
    auto c = channelOf(phone, endpoint);
    greet(phone, *c, endpoint);
  }
  EXPECT_TRUE(chats->sessions.contains(phone.id));
  EXPECT_TRUE(files->sessions.contains(phone.id));
  EXPECT_EQ(service->sessionCount(), 3u);

  // A new desktop greeting replaces the old channel, which closes without reason.
  auto again = channelOf(phone);
  greet(phone, *again);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_TRUE(peers[0]->closed());
  EXPECT_NE(std::ranges::find(calls, "closed " + phone.id + " -"), calls.end());
  EXPECT_EQ(service->wires().at(phone.id), peers[1]);
  EXPECT_EQ(service->sessionCount(), 3u);

  // "chatPeerOffline" resets the chat session alone.
  relay().deliver(Json{{"type", "chatPeerOffline"}, {"from", phone.id}});
  loop.runUntilIdle();
  EXPECT_EQ(service->sessionCount(), 2u);
  EXPECT_TRUE(peers[1]->isOpen());
  EXPECT_EQ(calls.back(), "chat.handleDeviceDisconnect " + phone.id);
}

TEST_F(DesktopHostServiceTest, RefusesGreetingsThatBreakTheRules) {
  Device phone, stranger;
  trust({&phone});
  make();
  signIn();
  const struct {
    const char* name;
    std::function<void()> greetWrongly;
  } cases[] = {
      {"unpaired device without an invitation",
       [&] { greet(stranger, *channelOf(stranger)); }},
      {"addressed to another host endpoint",
       [&] { greet(phone, *channelOf(phone, "desktop", {}, "files")); }},
      {"sent from an endpoint other than its own",
       [&] { greet(phone, *channelOf(phone, "chat"), "desktop"); }},
      {"sent by another device",
       [&] {
         auto c = channelOf(phone);
         RelayEnvelope e("hello");
         e.hello = c->localHello();
         route(stranger, "desktop", encodeJson(e));
       }},
      {"no greeting in it", [&] { route(phone, "desktop", encodeJson(RelayEnvelope("hello"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    c.greetWrongly();
    EXPECT_EQ(errors, std::vector<std::string>{kNotAuthorized});
    EXPECT_EQ(service->sessionCount(), 0u);
  }
  // Not for the service at all: ignored without a word.
  errors.clear();
  route(phone, "desktop", "not an envelope");
  route(phone, "elsewhere", encodeJson(RelayEnvelope("hello")));
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(store.load<TrustedKeys>("host-trusted")->contains(stranger.id));
}

TEST_F(DesktopHostServiceTest, RefusesReplayedGreetings) {
  Device phone;
  trust({&phone});
  make();
  signIn();
  auto channel = channelOf(phone);
  greet(phone, *channel);
  ASSERT_EQ(peers.size(), 1u);
  greet(phone, *channel);
  EXPECT_EQ(errors, std::vector<std::string>{kReconnect});
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0]->isOpen());  // the refusal changed nothing
}

TEST_F(DesktopHostServiceTest, KeepsAtMost24Sessions) {
  std::vector<Device> devices(9);
  std::vector<const Device*> all;
  for (const auto& d : devices) all.push_back(&d);
  trust(all);
  make();
  signIn();
  for (std::size_t i = 0; i < 8; ++i) {
    for (const char* endpoint : {"desktop", "chat", "files"}) {
      greet(devices[i], *channelOf(devices[i], endpoint), endpoint);
    }
  }
  ASSERT_EQ(service->sessionCount(), 24u);
  ASSERT_TRUE(errors.empty());
  greet(devices[8], *channelOf(devices[8]));
  EXPECT_EQ(errors, std::vector<std::string>{kNotAuthorized});
  // A greeting for a key already filed still goes through.
  greet(devices[0], *channelOf(devices[0], "chat"), "chat");
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(service->sessionCount(), 24u);
}

TEST_F(DesktopHostServiceTest, PairsANewDeviceThroughTheOpenInvitationOnce) {
  Device phone, late;
  make();
  signIn();
  service->invite();
  const std::string token = service->openInvitation()->token;
  EXPECT_EQ(token.size(), 43u);
  loop.advance(Seconds(10));
  calls.clear();
  greet(phone, *channelOf(phone, "desktop", token));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(store.load<TrustedKeys>("host-trusted")->at(phone.id), phone.key.publicKey());
  EXPECT_FALSE(service->openInvitation());
  EXPECT_EQ(calls[0], "onPairing ");
  EXPECT_EQ(calls[1], "onPairingRenew");
  EXPECT_EQ(sentOfType("devices"), 2u);  // on ready, and after the pairing
  // The invitation is used up.
  greet(late, *channelOf(late, "desktop", token));
  EXPECT_EQ(errors, std::vector<std::string>{kNotAuthorized});
  // Its expiry no longer runs.
  loop.advance(Seconds(600));
  EXPECT_EQ(std::ranges::count(calls, "onPairingRenew"), 1);
}

TEST_F(DesktopHostServiceTest, AnExpiredInvitationPairsNobody) {
  Device phone;
  make();
  signIn();
  service->invite();
  const std::string token = service->openInvitation()->token;
  // Past its end but not yet taken away (the expiry has not run).
  loop.setWallNow(loop.wallNow() + Seconds(601));
  greet(phone, *channelOf(phone, "desktop", token));
  EXPECT_EQ(errors, std::vector<std::string>{kNotAuthorized});
  EXPECT_FALSE(store.load<TrustedKeys>("host-trusted"));
}

TEST_F(DesktopHostServiceTest, OnlyTheLastOfTwoInvitationsCounts) {
  make();
  signIn();
  service->invite();
  EXPECT_EQ(sentOfType("invite"), 1u);
  loop.advance(Seconds(300));
  service->onPairing = [this](const std::string& text) {
    calls.push_back("onPairing " + text + " after " + std::to_string(sentOfType("invite")));
  };
  service->invite();
  EXPECT_EQ(calls.back(), "onPairing  after 1");  // cleared before the second goes out
  EXPECT_EQ(sentOfType("invite"), 2u);
  loop.advance(Seconds(300));
  EXPECT_EQ(std::ranges::count(calls, "onPairingRenew"), 0);
  loop.advance(Seconds(299));
  EXPECT_EQ(std::ranges::count(calls, "onPairingRenew"), 0);
  loop.advance(Seconds(1));
  EXPECT_EQ(std::ranges::count(calls, "onPairingRenew"), 1);
  EXPECT_FALSE(service->openInvitation());
}

TEST_F(DesktopHostServiceTest, ShowsTheShortLinkOnlyForANormalCode) {
  make();
  signIn();
  const auto invited = [&](const Json& code) {
    Json message{{"type", "invited"}};
    if (!code.is_null()) message["pairingCode"] = code;
    relay().deliver(message);
    loop.runUntilIdle();
  };
  invited("12345678");
  EXPECT_TRUE(pairingTexts.empty());  // no invitation open

  service->invite();
  pairingTexts.clear();
  invited("12345678");
  invited("1234-5678");
  invited(" 12345678 ");
  invited(nullptr);
  const std::string link = service->openInvitation()->encoded();
  EXPECT_EQ(pairingTexts,
            (std::vector<std::string>{"halvix://p/12345678", link, link, link}));
  EXPECT_EQ(RelayPairing::decode(link, loop.wallNow()).token,
            service->openInvitation()->token);
}

TEST_F(DesktopHostServiceTest, SendsTheLinkToTheRelayOnlyForTheBuiltInService) {
  for (const bool builtIn : {false, true}) {
    SCOPED_TRACE(builtIn ? "built-in service" : "another service");
    official.clear();
    if (builtIn) official.push_back(*Url::parse("https://relay.example"));
    make();
    signIn();
    service->invite();
    loop.runUntilIdle();
    const auto invites = relay().sentOfType("invite");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(invites[0].at("token"),
              RelayPairing::enrollmentToken(service->openInvitation()->token));
    if (builtIn) {
      const Bytes payload = fromJson<Bytes>(invites[0].at("payload"));
      EXPECT_EQ(std::string(payload.begin(), payload.end()), service->openInvitation()->encoded());
    } else {
      EXPECT_FALSE(invites[0].contains("payload"));
    }
  }
}

TEST_F(DesktopHostServiceTest, FollowsTheDeviceList) {
  Device phone, tablet, changed;
  trust({&phone, &tablet, &changed});
  make();
  signIn();
  greet(phone, *channelOf(phone));
  greet(tablet, *channelOf(tablet));
  ASSERT_EQ(peers.size(), 2u);
  calls.clear();
  // "changed" is listed with a key other than the stored one.
  RelayMessage list("devices");
  list.devices = {RelayDevice::make("Phone", phone.key.publicKey(), hostID()),
                  RelayDevice::make("Changed", crypto::P256PrivateKey::generate().publicKey(), hostID())};
  list.devices->back().id = changed.id;
  list.devices->push_back(service->transport()->credentials().device);
  relay().deliver(list.toJson());
  loop.runUntilIdle();
  EXPECT_EQ(calls, (std::vector<std::string>{"closed " + tablet.id + " Device removed",
                                             "chat.setPairedDevices " + phone.id,
                                             "onDevices " + phone.id}));
  EXPECT_FALSE(service->wires().contains(tablet.id));
  EXPECT_TRUE(peers[0]->isOpen());
}

TEST_F(DesktopHostServiceTest, RevocationClosesEverythingBeforeTheRelayHears) {
  Device phone;
  trust({&phone});
  make();
  signIn();
  for (const char* endpoint : {"desktop", "chat", "files"}) {
    greet(phone, *channelOf(phone, endpoint), endpoint);
  }
  calls.clear();
  service->revoke(phone.id);
  EXPECT_EQ(calls, (std::vector<std::string>{"files.removePeer " + phone.id,
                                             "chat.forgetDevice " + phone.id,
                                             "closed " + phone.id + " Access removed"}));
  EXPECT_EQ(service->sessionCount(), 0u);
  EXPECT_FALSE(store.load<TrustedKeys>("host-trusted")->contains(phone.id));
  const auto revokes = relay().sentOfType("revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].at("to"), phone.id);

  relay().deliver(Json{{"type", "revoked"}, {"to", phone.id}});
  EXPECT_EQ(sentOfType("devices"), 2u);
  greet(phone, *channelOf(phone));
  EXPECT_EQ(errors, std::vector<std::string>{kNotAuthorized});
}

TEST_F(DesktopHostServiceTest, LosingTheRelayClosesChannelsAndEndsTheInvitation) {
  Device phone;
  trust({&phone});
  make();
  signIn();
  greet(phone, *channelOf(phone));
  service->invite();
  calls.clear();
  relay().end();
  loop.runUntilIdle();
  EXPECT_EQ(calls, (std::vector<std::string>{"files.stop", "chat.closeAllSessions",
                                             "closed " + phone.id + " -", "onPairing ",
                                             "onDisconnect"}));
  EXPECT_TRUE(service->wires().empty());
  EXPECT_EQ(service->sessionCount(), 0u);
  EXPECT_FALSE(service->openInvitation());
}

TEST_F(DesktopHostServiceTest, ReportsRelayErrors) {
  make();
  signIn();
  relay().deliver(Json{{"type", "error"}, {"error", "rate_limited"}});
  relay().deliver(Json{{"type", "error"}});
  loop.runUntilIdle();
  EXPECT_EQ(errors, (std::vector<std::string>{"rate_limited", "Request declined"}));
}

}  // namespace
}  // namespace hx
