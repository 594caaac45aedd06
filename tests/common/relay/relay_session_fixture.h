#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/relay/relay_session.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/relay/fake_websocket.h"

namespace hx::test {

// A host transport signed in to a relay played by hand, a relay session with
// one peer on it, and the peer's own end built from the core's sealed channel.
class RelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<RelayTransport>(
        loop,
        RelayCredentials{.service = *Url::parse("https://relay.example"),
                         .device = RelayDevice::make("Studio", hostKey.publicKey()),
                         .privateKey = hostKey.rawRepresentation()},
        "desktop", RelayTransport::Environment{.sockets = sockets, .random = [] { return 0.5; }});
    transport->start();
    loop.runUntilIdle();
    relay().deliver(Json{{"type", "challenge"}, {"nonce", std::string(43, 'n')}});
    RelayMessage ready("ready");
    ready.device = transport->credentials().device;
    relay().deliver(ready.toJson());
    loop.runUntilIdle();
    ASSERT_TRUE(transport->ready());
    session = makeSession();
  }

  std::unique_ptr<RelaySession> makeSession(std::optional<std::string> pairingToken = {}) {
    auto s = std::make_unique<RelaySession>(transport, peerID, "chat", peerKey.publicKey(),
                                            std::move(pairingToken));
    s->onReady = [this] { ++readies; };
    s->onData = [this](Bytes data) { received.emplace_back(data.begin(), data.end()); };
    s->onError = [this](const std::string& e) { errors.push_back(e); };
    return s;
  }

  test::FakeConnection& relay() { return sockets->last(); }
  // Lets time pass with the relay answering the transport's pings.
  void pass(Seconds d) {
    for (Seconds left = d; left > Seconds(0); left -= Seconds(1)) {
      loop.advance(std::min(left, Seconds(1)));
      while (relay().answerPing()) {
      }
    }
  }
  WallTime wallNow() { return loop.wallNow(); }

  // The peer's end: a channel of its own, greeting this host's "desktop".
  std::unique_ptr<SecureRelayChannel> peerChannel(const std::optional<ChannelHello>& answering = {}) {
    return std::make_unique<SecureRelayChannel>(peerKey, transport->credentials().device.id, "chat",
                                                "desktop", std::nullopt, answering, wallNow());
  }
  RelayMessage routed(const RelayEnvelope& envelope, std::string from = {},
                      std::string fromEndpoint = "chat") {
    RelayMessage m("route");
    m.from = from.empty() ? peerID : from;
    m.fromEndpoint = std::move(fromEndpoint);
    const std::string text = encodeJson(envelope);
    m.payload = Bytes(text.begin(), text.end());
    return m;
  }
  RelayEnvelope greeting(const SecureRelayChannel& channel, const char* type = "hello") {
    RelayEnvelope e(type);
    e.hello = channel.localHello();
    return e;
  }
  // The envelopes this host routed to the peer so far.
  std::vector<RelayEnvelope> routedToPeer() {
    loop.runUntilIdle();
    std::vector<RelayEnvelope> out;
    for (const Json& json : relay().sentOfType("route")) {
      const RelayMessage m = RelayMessage::fromJson(json);
      EXPECT_EQ(m.to, peerID);
      EXPECT_EQ(m.toEndpoint, "chat");
      out.push_back(decodeJson<RelayEnvelope>(std::string(m.payload->begin(), m.payload->end())));
    }
    return out;
  }
  Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeWebSocketConnector> sockets =
      std::make_shared<test::FakeWebSocketConnector>(loop);
  crypto::P256PrivateKey hostKey = crypto::P256PrivateKey::generate();
  crypto::P256PrivateKey peerKey = crypto::P256PrivateKey::generate();
  std::string peerID = RelayDevice::make("Phone", peerKey.publicKey()).id;
  std::shared_ptr<RelayTransport> transport;
  std::unique_ptr<RelaySession> session;
  int readies = 0;
  std::vector<std::string> received;
  std::vector<std::string> errors;
};

}  // namespace hx::test
