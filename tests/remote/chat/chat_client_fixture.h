#pragma once

// The chat client on a manual loop, with the Mac played by hand: the relay is
// a fake WebSocket the test answers, the Mac holds its end of the client's
// sealed session (answering greetings and reading the signals the client
// seals) and a chat channel of its own on a second loopback engine, linked to
// the client's, which it answers offers with. Tailscale's status and the
// voice mode's store are the test's.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/chatrtc/chat_peer_channel.h"
#include "common/relay/relay_session.h"
#include "core/codec/json_codec.h"
#include "core/trust/secure_relay_channel.h"
#include "platform/runtime/manual_event_loop.h"
#include "remote/chat/project_chat_client.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/remote/project_chat_client_test_access.h"
#include "tests/support/temp_folder.h"

namespace hx::test {

using Access = ProjectChatClientTestAccess;

class ChatClientTest : public ::testing::Test {
 protected:
  // One Mac: its key and record, its end of the client's sealed session and
  // its chat channels.
  struct Mac {
    crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
    RelayDevice device = RelayDevice::make("Studio", key.publicKey());
    // Whether it answers greetings and offers at once.
    bool answersHellos = true;
    bool answersOffers = true;
    std::unique_ptr<SecureRelayChannel> sealed;
    // Every signal the client sealed for it, in order.
    std::vector<ChatChannelSignal> signals;
    // Offers not answered yet.
    std::vector<ChatChannelSignal> unanswered;
    std::shared_ptr<ChatPeerChannel> channel;
    // Packets the client sent on the Mac's channels, in order.
    std::vector<ChatPacket> received;
    int hellos = 0;

    const std::string& id() const { return device.id; }
    std::vector<std::string> signalKinds() const {
      std::vector<std::string> out;
      for (const auto& s : signals) out.push_back(s.kind);
      return out;
    }
  };

  ChatClientTest() { sockets->autoPong = true; }

  void SetUp() override { makeClient(); }

  void TearDown() override {
    if (mac.channel) mac.channel->close(false, std::nullopt);
    client.reset();
    loop.runUntilIdle();
  }

  void makeClient() {
    client = ProjectChatClient::create(
        loop,
        {.store = ChatHistoryStore(temp.path() / "ClientChats", temp.path() / "ClientAttachments"),
         .voicePersistence = {.loadMode =
                                  [this] {
                                    ++modeLoads;
                                    return VoiceProviderMode::codexSubscription;
                                  },
                              .saveMode = [this](VoiceProviderMode) { ++modeSaves; }},
         .environment = {.sockets = sockets, .random = [] { return 0.5; }},
         .factory = factory,
         .tailscaleStatus = [this] {
           ++detections;
           return tailscale;
         }});
  }

  // The device's credentials for `host`.
  RelayCredentials credentialsFor(const Mac& host) const {
    return RelayCredentials{.service = *Url::parse("https://relay.example"),
                            .device = RelayDevice::make("Phone", deviceKey.publicKey(), host.id()),
                            .privateKey = deviceKey.rawRepresentation(),
                            .hostPublicKey = host.key.publicKey()};
  }
  std::string deviceID() const { return credentialsFor(mac).device.id; }

  // Connects to `host` and signs in at the relay; with the Mac answering,
  // the greeting and the offer follow.
  void connect(Mac& host) {
    current = &host;
    client->connect(credentialsFor(host));
    loop.runUntilIdle();
    signIn();
  }
  void connect() { connect(mac); }
  // Connected with the channel open.
  void online() {
    connect();
    ASSERT_TRUE(client->ready.get()) << client->status.get();
  }

  // The relay accepts the client's newest connection.
  void signIn() {
    FakeConnection& c = sockets->last();
    c.deliver(Json{{"type", "challenge"}, {"nonce", std::string(43, 'n')}});
    loop.runUntilIdle();
    RelayMessage ready("ready");
    ready.device = credentialsFor(*current).device;
    c.deliver(ready.toJson());
    run();
  }

  // Runs what is ready, the Mac answering what the client routed to it.
  void run() {
    for (int round = 0; round < 50; ++round) {
      loop.runUntilIdle();
      bool any = pumpRoutes();
      if (current->answersOffers && !current->unanswered.empty()) {
        answerNewest();
        any = true;
      }
      if (!any) return;
    }
    FAIL() << "the client and the Mac never settled";
  }
  // Lets virtual time pass in small steps, the Mac answering as it goes.
  void pass(Seconds d, Seconds step = Seconds(0.05)) {
    const MonotonicTime end = loop.now() + std::chrono::round<MonotonicTime::duration>(d);
    while (loop.now() < end) {
      loop.advanceTo(std::min(end, loop.now() + std::chrono::round<MonotonicTime::duration>(step)));
      run();
    }
  }
  // Time until `done` holds, in steps of 0.05 s, at most `limit`.
  std::optional<Seconds> timeUntil(const std::function<bool()>& done, Seconds limit = Seconds(30)) {
    const MonotonicTime start = loop.now();
    while (!done()) {
      if (loop.now() - start > limit) return std::nullopt;
      pass(Seconds(0.05));
    }
    return std::chrono::duration_cast<Seconds>(loop.now() - start);
  }

  // A relay message to the client's current connection.
  void relay(const RelayMessage& message) {
    sockets->last().deliver(message.toJson());
    run();
  }
  RelayMessage routed(const Mac& from, const RelayEnvelope& envelope) const {
    RelayMessage m("route");
    m.from = from.id();
    m.fromEndpoint = "desktop";
    const std::string text = encodeJson(envelope);
    m.payload = Bytes(text.begin(), text.end());
    return m;
  }
  // A signal sealed by the Mac for the client.
  void signalFromMac(const ChatChannelSignal& signal) {
    relay(routed(*current, current->sealed->seal(bytesOf(encodeJson(signal)))));
  }
  // The Mac greets the client, as after a restart of its own.
  void helloFromMac() {
    current->sealed = std::make_unique<SecureRelayChannel>(
        current->key, deviceID(), "desktop", "chat", std::nullopt, std::nullopt, loop.wallNow());
    RelayEnvelope hello("hello");
    hello.hello = current->sealed->localHello();
    relay(routed(*current, hello));
  }

  // The Mac answers the client's newest offer (older ones it drops): the
  // channels open.
  void answerOffer() {
    answerNewest();
    run();
  }
  // The Mac closes its end of the current channel, telling the client.
  void closeFromMac() {
    const auto& channel = Access::peerChannel(*client);
    ASSERT_TRUE(channel);
    signalFromMac({.connectionID = channel->connectionID(), .kind = "close"});
  }
  // A packet from the Mac on its current channel.
  void packetFromMac(const ChatPacket& packet) {
    ASSERT_TRUE(current->channel && current->channel->isOpen());
    current->channel->send(bytesOf(encodeJson(packet)));
    run();
  }
  std::vector<std::string> kindsReceived(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < current->received.size(); ++i)
      out.push_back(current->received[i].kind);
    return out;
  }

  // The client's peer connections made so far.
  std::size_t channelsMade() const { return factory->connections.size(); }

  ManualEventLoop loop;
  TempFolder temp;
  std::shared_ptr<FakeWebSocketConnector> sockets = std::make_shared<FakeWebSocketConnector>(loop);
  std::shared_ptr<FakePeerConnectionFactory> factory =
      std::make_shared<FakePeerConnectionFactory>(loop);
  std::shared_ptr<FakePeerConnectionFactory> macFactory =
      std::make_shared<FakePeerConnectionFactory>(loop);
  crypto::P256PrivateKey deviceKey = crypto::P256PrivateKey::generate();
  TailscaleStatus tailscale;
  // How often the client looked for Tailscale.
  int detections = 0;
  int modeLoads = 0;
  int modeSaves = 0;
  Mac mac;
  Mac* current = &mac;
  std::shared_ptr<ProjectChatClient> client;

 private:
  // Reads what the client routed since the last look; true when anything came.
  bool pumpRoutes() {
    if (sockets->connections().empty()) return false;
    FakeConnection& connection = sockets->last();
    if (&connection != routesOn_) {
      routesOn_ = &connection;
      routesSeen_ = 0;
    }
    const std::vector<Json> routes = connection.sentOfType("route");
    bool any = false;
    for (; routesSeen_ < routes.size(); ++routesSeen_) {
      any = true;
      const RelayMessage m = RelayMessage::fromJson(routes[routesSeen_]);
      Mac& to = *current;
      if (m.to != to.id()) continue;
      const auto envelope =
          decodeJson<RelayEnvelope>(std::string(m.payload->begin(), m.payload->end()));
      if (envelope.type == "hello") {
        ++to.hellos;
        if (!to.answersHellos) continue;
        to.sealed = std::make_unique<SecureRelayChannel>(
            to.key, deviceID(), "desktop", "chat", std::nullopt, envelope.hello, loop.wallNow());
        RelayEnvelope reply("helloReply");
        reply.hello = to.sealed->localHello();
        connection.deliver(routed(to, reply).toJson());
      } else if (envelope.type == "helloReply" && to.sealed && !to.sealed->ready()) {
        to.sealed->accept(*envelope.hello, deviceKey.publicKey(), loop.wallNow());
      } else if (envelope.type == "sealed" && to.sealed && to.sealed->ready()) {
        const Bytes text = to.sealed->open(envelope);
        const auto signal = decodeJson<ChatChannelSignal>(std::string(text.begin(), text.end()));
        to.signals.push_back(signal);
        if (signal.kind == "offer") {
          to.unanswered.push_back(signal);
        } else if (to.channel && signal.connectionID == to.channel->connectionID()) {
          to.channel->handleSignal(signal);
        }
      }
    }
    return any;
  }

  void answerNewest() {
    Mac& m = *current;
    ASSERT_FALSE(m.unanswered.empty());
    const ChatChannelSignal offer = m.unanswered.back();
    m.unanswered.clear();
    // The offer's connection: the client's newest one still open that has
    // made its offer (replaced ones are closed).
    std::shared_ptr<FakePeerConnection> ours;
    for (const auto& pc : factory->connections) {
      if (!pc->closed && pc->localDescription()) ours = pc;
    }
    ASSERT_TRUE(ours);
    if (m.channel) m.channel->close(false, std::nullopt);
    m.channel = ChatPeerChannel::make(loop, macFactory, offer.connectionID, false, {});
    FakePeerConnection::link(ours, macFactory->connections.back());
    m.channel->onSignal = [this, &m](const ChatChannelSignal& s) {
      if (!m.sealed) return;
      sockets->last().deliver(routed(m, m.sealed->seal(bytesOf(encodeJson(s)))).toJson());
    };
    m.channel->onMessage = [&m](Bytes b) {
      m.received.push_back(decodeJson<ChatPacket>(std::string(b.begin(), b.end())));
    };
    m.channel->handleSignal(offer);
  }

  const FakeConnection* routesOn_ = nullptr;
  std::size_t routesSeen_ = 0;
};

}  // namespace hx::test
