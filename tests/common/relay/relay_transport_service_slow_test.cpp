// The relay transport over real WebSockets against the test relay service.
// Timers run in virtual time; sockets, TLS and the relay are real.
#include <gtest/gtest.h>

#include "common/relay/relay_transport.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/relay/fake_relay.h"

namespace hx {
namespace {

using test::FakeRelay;
using test::TestCertificate;

RelayCredentials credentialsFor(const FakeRelay& relay, const crypto::P256PrivateKey& key,
                                std::string role = "host") {
  RelayCredentials credentials{
      .service = *Url::parse(relay.origin()),
      .device = RelayDevice::make("Studio", key.publicKey()),
      .privateKey = key.rawRepresentation(),
  };
  credentials.device.role = std::move(role);
  return credentials;
}

class RelayTransportServiceTest : public ::testing::Test {
 protected:
  void connect(FakeRelay& relay, RelayCredentials credentials) {
    transport = std::make_unique<RelayTransport>(
        loop, std::move(credentials), "desktop",
        RelayTransport::Environment{
            .sockets = net::makeWebSocketConnector(loop, relay.socketOptions()),
            .random = [] { return 0.5; },
            .localModel = "Model1,2"});
    transport->onState = [this](const std::string& s) { states.push_back(s); };
    transport->onMessage = [this](const RelayMessage& m) { messages.push_back(m); };
    transport->start();
  }
  bool waitUntil(const std::function<bool()>& done) { return loop.runUntil(done, Seconds(20)); }
  bool waitForState(const std::string& state) {
    return waitUntil([&] { return !states.empty() && states.back() == state; });
  }

  ManualEventLoop loop;
  crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
  std::unique_ptr<RelayTransport> transport;
  std::vector<std::string> states;
  std::vector<RelayMessage> messages;
};

TEST_F(RelayTransportServiceTest, SignsInOverTlsAndTalksToTheRelay) {
  FakeRelay relay;
  connect(relay, credentialsFor(relay, key));
  ASSERT_TRUE(waitUntil([&] { return transport->ready(); }));
  EXPECT_EQ(relay.waitFor({{"kind", "connected"}}).at("path"), "/v2/ws");
  const Json signedIn = relay.waitFor({{"kind", "authenticated"}});
  EXPECT_EQ(signedIn.at("endpoint"), "desktop");
  EXPECT_EQ(transport->ice(), (std::vector<RelayICE>{{.urls = {"stun:127.0.0.1:3478"}}}));

  transport->send(RelayMessage("devices"));
  ASSERT_TRUE(waitUntil([&] { return !messages.empty() && messages.back().type == "devices"; }));
  ASSERT_TRUE(messages.back().devices);
  ASSERT_EQ(messages.back().devices->size(), 1u);
  EXPECT_EQ(messages.back().devices->front().id, transport->credentials().device.id);
  EXPECT_EQ(messages.back().devices->front().hardwareModel, "Model1,2");
}

TEST_F(RelayTransportServiceTest, AcceptsReadyDevicesDifferingOnlyInModel) {
  const struct {
    Json patch;
    bool accepted;
  } cases[] = {
      {{{"hardwareModel", "Other9,9"}}, true},
      {{{"hardwareModel", nullptr}}, true},
      {{{"name", "Impostor"}}, false},
  };
  FakeRelay relay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    states.clear();
    relay.control({{"op", "configure"}, {"readyPatch", c.patch}});
    const auto since = relay.lastSeq();
    connect(relay, credentialsFor(relay, key));
    relay.waitFor(loop, {{"kind", "sent"}, {"type", "ready"}}, since);
    if (c.accepted) {
      EXPECT_TRUE(waitUntil([&] { return transport->ready(); }));
    } else {
      EXPECT_TRUE(waitForState("Reconnecting…"));
      EXPECT_FALSE(transport->ready());
    }
    transport->stop();
  }
}

TEST_F(RelayTransportServiceTest, DropsAttemptsWithAMalformedNonce) {
  FakeRelay relay;
  relay.control({{"op", "configure"},
                 {"nextNonces", {std::string(42, 'a'), std::string(44, 'a')}}});
  connect(relay, credentialsFor(relay, key));
  ASSERT_TRUE(waitForState("Reconnecting…"));
  relay.waitFor(loop, {{"kind", "closed"}, {"connection", 1}});
  states.clear();
  loop.advance(Seconds(0.5));
  ASSERT_TRUE(waitForState("Reconnecting…"));
  relay.waitFor(loop, {{"kind", "closed"}, {"connection", 2}});
  loop.advance(Seconds(1));
  ASSERT_TRUE(waitUntil([&] { return transport->ready(); }));
  // Only the third connection, with a proper nonce, got an answer.
  const Json events = relay.control({{"op", "events"}}).at("events");
  int answers = 0;
  for (const auto& e : events) {
    if (e.value("kind", "") == "received" && e.value("type", "") == "authenticate") {
      ++answers;
      EXPECT_EQ(e.at("connection"), 3);
    }
  }
  EXPECT_EQ(answers, 1);
}

TEST_F(RelayTransportServiceTest, RelayRefusals) {
  {
    FakeRelay relay({.hostApproval = "manual"});
    connect(relay, credentialsFor(relay, key));
    ASSERT_TRUE(waitForState("Waiting for approval"));
    EXPECT_TRUE(transport->isRunning());
    relay.control({{"op", "approveHost"}, {"id", transport->credentials().device.id}});
    loop.advance(Seconds(0.5));
    ASSERT_TRUE(waitUntil([&] { return transport->ready(); }));
    EXPECT_EQ(states.back(), "Connected");
    transport->stop();
  }
  {
    FakeRelay relay;
    std::string permanent;
    connect(relay, credentialsFor(relay, key, "client"));
    transport->onPermanentError = [&](const std::string& e) { permanent = e; };
    ASSERT_TRUE(waitForState("Pair again."));
    EXPECT_EQ(permanent, "Pair again.");
    EXPECT_FALSE(transport->isRunning());
    loop.advance(Seconds(30));
    loop.runUntil([] { return false; }, Seconds(0.3));
    EXPECT_EQ(relay.control({{"op", "state"}}).at("connections").size(), 0u);
  }
}

TEST_F(RelayTransportServiceTest, LimitsIncomingMessagesTo256KiB) {
  FakeRelay relay;
  connect(relay, credentialsFor(relay, key));
  ASSERT_TRUE(waitUntil([&] { return transport->ready(); }));
  // {"type":"big","error":"..."} is 25 bytes around the text.
  const auto message = [](std::size_t size) {
    return "{\"type\":\"big\",\"error\":\"" + std::string(size - 25, 'x') + "\"}";
  };
  relay.control({{"op", "send"}, {"raw", message(RelayTransport::kMaxIncomingBytes)}});
  ASSERT_TRUE(waitUntil([&] { return !messages.empty() && messages.back().type == "big"; }));
  const auto since = relay.lastSeq();
  relay.control({{"op", "send"}, {"raw", message(RelayTransport::kMaxIncomingBytes + 1)}});
  ASSERT_TRUE(waitForState("Reconnecting…"));
  EXPECT_EQ(relay.waitFor(loop, {{"kind", "closed"}}, since).at("code"), 1009);
  EXPECT_EQ(messages.back().error->size(), RelayTransport::kMaxIncomingBytes - 25);
}

TEST_F(RelayTransportServiceTest, RefusesCertificatesItCannotTrust) {
  for (const TestCertificate certificate :
       {TestCertificate::unknownAuthority, TestCertificate::otherName}) {
    SCOPED_TRACE(static_cast<int>(certificate));
    test::LogCapture log;
    FakeRelay relay({.tls = certificate});
    states.clear();
    connect(relay, credentialsFor(relay, key));
    ASSERT_TRUE(waitForState("Reconnecting…"));
    EXPECT_TRUE(log.contains("certificate verify failed"));
    EXPECT_FALSE(transport->ready());
    // The relay never saw a WebSocket, let alone a sign-in.
    EXPECT_TRUE(relay.control({{"op", "events"}}).at("events").empty());
    transport->stop();
  }
}

TEST_F(RelayTransportServiceTest, SpeaksPlainWebSocketToALoopbackRelay) {
  FakeRelay relay({.tls = std::nullopt});
  ASSERT_EQ(relay.origin().rfind("http://127.0.0.1:", 0), 0u);
  connect(relay, credentialsFor(relay, key));
  ASSERT_TRUE(waitUntil([&] { return transport->ready(); }));
}

}  // namespace
}  // namespace hx
