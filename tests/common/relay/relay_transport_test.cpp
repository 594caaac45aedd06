// The relay transport against a scripted relay on fake sockets, in virtual time.
#include "common/relay/relay_transport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/relay/relay_socket_address.h"
#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/relay/fake_websocket.h"

namespace hx {
namespace {

using test::FakeConnection;

const std::string kNonce(43, 'n');

RelayCredentials hostCredentials(const crypto::P256PrivateKey& key) {
  return RelayCredentials{
      .service = *Url::parse("https://relay.example/base/"),
      .device = RelayDevice::make("Studio", key.publicKey()),
      .privateKey = key.rawRepresentation(),
      .enrollment = "bootstrap-token",
  };
}

class RelayTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { make(hostCredentials(key)); }

  void make(RelayCredentials credentials) {
    transport = std::make_unique<RelayTransport>(
        loop, std::move(credentials), "desktop",
        RelayTransport::Environment{.sockets = sockets,
                                    .pathMonitors = paths.factory(),
                                    .random = [this] { return random; },
                                    .localModel = "Model1,2"});
    transport->onState = [this](const std::string& s) { states.push_back(s); };
    transport->onDiagnostic = [this](const std::string& d) { diagnostics.push_back(d); };
    transport->onReady = [this] { ++readies; };
    transport->onDisconnect = [this] { ++disconnects; };
    transport->onMessage = [this](const RelayMessage& m) { messages.push_back(m); };
    transport->onICE = [this](const std::vector<RelayICE>& ice) { announcedICE.push_back(ice); };
    transport->onPermanentError = [this](const std::string& e) { permanent.push_back(e); };
  }

  FakeConnection& connection() { return sockets->last(); }
  std::size_t connects() const { return sockets->connections().size(); }

  void deliver(const Json& json) {
    connection().deliver(json);
    loop.runUntilIdle();
  }
  void challenge(const std::string& nonce = kNonce) {
    deliver(Json{{"type", "challenge"}, {"nonce", nonce}});
  }
  RelayMessage readyMessage(RelayDevice device) {
    RelayMessage ready("ready");
    ready.device = std::move(device);
    ready.ice = std::vector<RelayICE>{{.urls = {"stun:stun.example:3478", "turn:turn.example"},
                                       .username = "u",
                                       .credential = "c"}};
    return ready;
  }
  FakeConnection& signIn() {
    transport->start();
    loop.runUntilIdle();
    challenge();
    RelayDevice device = transport->credentials().device;
    device.hardwareModel = "Relay's idea of the model";
    deliver(readyMessage(device).toJson());
    return connection();
  }
  // Ends the current connection from the relay's side and lets the back-off run out.
  void failAndWait() {
    connection().end();
    loop.runUntilIdle();
    if (auto next = loop.nextDeadline()) loop.advanceTo(*next);
  }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeWebSocketConnector> sockets =
      std::make_shared<test::FakeWebSocketConnector>(loop);
  test::FakePathMonitors paths;
  crypto::P256PrivateKey key = crypto::P256PrivateKey::generate();
  double random = 0.5;
  std::unique_ptr<RelayTransport> transport;
  std::vector<std::string> states, diagnostics, permanent;
  std::vector<RelayMessage> messages;
  std::vector<std::vector<RelayICE>> announcedICE;
  int readies = 0;
  int disconnects = 0;
};

TEST(RelaySocketAddress, FollowsTheServiceAddress) {
  const struct {
    const char* service;
    const char* socket;  // nullptr: refused
  } cases[] = {
      {"https://relay.example", "wss://relay.example/v2/ws"},
      {"https://relay.example/", "wss://relay.example/v2/ws"},
      {"https://relay.example//base//", "wss://relay.example/base/v2/ws"},
      {"https://relay.example/a/b?x=1#f", "wss://relay.example/a/b/v2/ws"},
      {"https://relay.example:8443/r", "wss://relay.example:8443/r/v2/ws"},
      {"https://[2001:db8::1]:443", "wss://[2001:db8::1]:443/v2/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v2/ws"},
      {"http://localhost/relay/", "ws://localhost/relay/v2/ws"},
      {"http://relay.example", nullptr},
      {"http://127.0.0.2", nullptr},
      {"HTTPS://relay.example", nullptr},
      {"wss://relay.example", nullptr},
      {"https://user@relay.example", nullptr},
      {"https://user:secret@relay.example", nullptr},
      {"https:///path", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const Url service = *Url::parse(c.service);
    if (c.socket) {
      EXPECT_EQ(relaySocketAddress(service), c.socket);
    } else {
      EXPECT_THROW(relaySocketAddress(service), ConnectionFault);
    }
  }
}

TEST_F(RelayTransportTest, SignsInAndBecomesReady) {
  transport->start();
  loop.runUntilIdle();
  EXPECT_EQ(connection().url, "wss://relay.example/base/v2/ws");
  EXPECT_EQ(diagnostics, std::vector<std::string>{"controlConnecting"});
  EXPECT_EQ(states, std::vector<std::string>{"Connecting…"});

  challenge();
  const auto answers = connection().sentOfType("authenticate");
  ASSERT_EQ(answers.size(), 1u);
  const RelayMessage answer = RelayMessage::fromJson(answers[0]);
  EXPECT_EQ(answer.endpoint, "desktop");
  EXPECT_EQ(answer.token, "bootstrap-token");
  ASSERT_TRUE(answer.device);
  EXPECT_EQ(answer.device->hardwareModel, "Model1,2");
  EXPECT_EQ(answer.device->id, transport->credentials().device.id);
  EXPECT_TRUE(crypto::ecdsaVerify(key.publicKey(),
                                  RelayMessage::transcript(kNonce, answer.device->id, "desktop"),
                                  *answer.signature));

  RelayDevice device = transport->credentials().device;
  device.hardwareModel.reset();
  deliver(readyMessage(device).toJson());
  EXPECT_TRUE(transport->ready());
  EXPECT_EQ(readies, 1);
  EXPECT_EQ(states.back(), "Connected");
  EXPECT_EQ(diagnostics.back(), "controlAuthenticated");
  // Only the plain STUN address survives, without credentials.
  const std::vector<RelayICE> stunOnly{{.urls = {"stun:stun.example:3478"}}};
  ASSERT_EQ(announcedICE.size(), 1u);
  EXPECT_EQ(announcedICE[0], stunOnly);
  EXPECT_EQ(transport->ice(), stunOnly);
  EXPECT_EQ(transport->rawICE(), stunOnly);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "ready");
  EXPECT_FALSE(transport->credentials().enrollment);

  // The enrolment token went with the first sign-in only.
  failAndWait();
  challenge();
  const auto again = connection().sentOfType("authenticate");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].contains("token"));
}

TEST_F(RelayTransportTest, ChecksTheDeviceInReady) {
  const struct {
    const char* name;
    std::function<void(RelayDevice&)> change;
    bool accepted;
  } cases[] = {
      {"same", [](RelayDevice&) {}, true},
      {"other hardware model", [](RelayDevice& d) { d.hardwareModel = "Other9,9"; }, true},
      {"no hardware model", [](RelayDevice& d) { d.hardwareModel.reset(); }, true},
      {"other name", [](RelayDevice& d) { d.name = "Impostor"; }, false},
      {"other role", [](RelayDevice& d) { d.role = "client"; }, false},
      {"other host", [](RelayDevice& d) { d.hostID = "someone"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(hostCredentials(key));
    states.clear();
    transport->start();
    loop.runUntilIdle();
    challenge();
    RelayDevice device = transport->credentials().device;
    c.change(device);
    deliver(readyMessage(device).toJson());
    EXPECT_EQ(transport->ready(), c.accepted);
    EXPECT_EQ(states.back(), c.accepted ? "Connected" : "Reconnecting…");
    transport->stop();
  }
  // A "ready" without a device record at all.
  make(hostCredentials(key));
  transport->start();
  loop.runUntilIdle();
  challenge();
  deliver(Json{{"type", "ready"}});
  EXPECT_FALSE(transport->ready());
  EXPECT_EQ(connection().closeCode, 1001);
}

TEST_F(RelayTransportTest, RefusesAChallengeWithoutA43CharacterNonce) {
  for (const std::size_t length : {42u, 44u, 0u}) {
    SCOPED_TRACE(length);
    make(hostCredentials(key));
    transport->start();
    loop.runUntilIdle();
    challenge(std::string(length, 'n'));
    EXPECT_TRUE(connection().sentOfType("authenticate").empty());
    EXPECT_EQ(connection().closeCode, 1001);
    EXPECT_EQ(states.back(), "Reconnecting…");
    // The next attempt starts afresh and can succeed.
    if (auto next = loop.nextDeadline()) loop.advanceTo(*next);
    challenge();
    EXPECT_EQ(connection().sentOfType("authenticate").size(), 1u);
    transport->stop();
  }
  make(hostCredentials(key));
  transport->start();
  loop.runUntilIdle();
  deliver(Json{{"type", "challenge"}});
  EXPECT_EQ(connection().closeCode, 1001);
}

TEST_F(RelayTransportTest, RoutesRelayMessagesByReadiness) {
  transport->start();
  loop.runUntilIdle();
  // Before "ready": "ice" is taken in, anything unknown ends the attempt.
  deliver(Json{{"type", "ice"}, {"ice", Json::array({Json{{"urls", {"stun:a.example"}}}})}});
  EXPECT_EQ(announcedICE.size(), 1u);
  EXPECT_EQ(transport->ice().size(), 1u);
  EXPECT_TRUE(messages.empty());
  deliver(Json{{"type", "devices"}});
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(connection().closeCode, 1001);

  failAndWait();
  challenge();
  RelayDevice device = transport->credentials().device;
  deliver(readyMessage(device).toJson());
  messages.clear();
  for (const char* type : {"devices", "error", "someday"}) deliver(Json{{"type", type}});
  deliver(Json{{"type", "ice"}});
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].type, "someday");
  EXPECT_TRUE(transport->ice().empty());
  // A challenge once ready is a protocol error.
  deliver(Json{{"type", "challenge"}, {"nonce", kNonce}});
  EXPECT_FALSE(transport->ready());
  EXPECT_EQ(states.back(), "Reconnecting…");
}

TEST_F(RelayTransportTest, RefusalsBeforeReady) {
  const struct {
    const char* name;
    const char* role;
    Json error;
    bool retries;
    const char* state;
  } cases[] = {
      {"host pending approval", "host", "host_pending_approval", true, "Waiting for approval"},
      {"client pending approval", "client", "host_pending_approval", false, "Pair again."},
      {"other refusal", "host", "not_paired", false, "Pair again."},
      {"refusal without a reason", "host", nullptr, false, "Pair again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayCredentials credentials = hostCredentials(key);
    credentials.device.role = c.role;
    make(credentials);
    states.clear();
    permanent.clear();
    transport->start();
    loop.runUntilIdle();
    Json error{{"type", "error"}};
    if (!c.error.is_null()) error["error"] = c.error;
    deliver(error);
    EXPECT_EQ(transport->isRunning(), c.retries);
    EXPECT_EQ(states.back(), c.state);
    EXPECT_EQ(permanent.size(), c.retries ? 0u : 1u);
    const std::size_t before = connects();
    loop.advance(Seconds(20));
    EXPECT_EQ(connects() > before, c.retries);
    if (c.retries) {
      // Every later failure keeps saying so until a "ready".
      connection().end();
      loop.runUntilIdle();
      EXPECT_EQ(states.back(), "Waiting for approval");
    }
    transport->stop();
  }
}

TEST_F(RelayTransportTest, SendQueueIsBounded) {
  auto& relay = signIn();
  RelayMessage small("devices");
  transport->send(small);
  loop.runUntilIdle();
  const std::size_t before = relay.sent.size();
  relay.holdWrites = true;
  transport->send(small);  // in flight, out of the queue
  for (std::size_t i = 0; i < RelayTransport::kMaxQueuedMessages; ++i) transport->send(small);
  loop.runUntilIdle();
  EXPECT_EQ(relay.sent.size(), before + 1);
  EXPECT_FALSE(relay.closeCode);
  transport->send(small);  // the 65th queued message
  EXPECT_EQ(states.back(), "Connection reset");
  EXPECT_EQ(relay.closeCode, 1008);
  loop.runUntilIdle();
  EXPECT_FALSE(transport->ready());
  EXPECT_EQ(states.back(), "Reconnecting…");
}

TEST_F(RelayTransportTest, SendQueueIsBoundedInBytes) {
  auto& relay = signIn();
  relay.holdWrites = true;
  transport->send(RelayMessage("devices"));  // in flight
  // {"type":"x","error":"..."} is 23 bytes around the text.
  RelayMessage exact("x");
  exact.error = std::string(RelayTransport::kMaxQueuedBytes - 23, 'a');
  ASSERT_EQ(encodeJson(exact).size(), static_cast<std::size_t>(RelayTransport::kMaxQueuedBytes));
  transport->send(exact);
  EXPECT_FALSE(relay.closeCode);
  transport->send(RelayMessage("devices"));
  EXPECT_EQ(relay.closeCode, 1008);
  EXPECT_EQ(states.back(), "Connection reset");
}

TEST_F(RelayTransportTest, SendsNothingBeforeReady) {
  transport->send(RelayMessage("devices"));  // not even started
  transport->start();
  loop.runUntilIdle();
  challenge();
  transport->send(RelayMessage("devices"));
  RelayEnvelope envelope("sealed");
  transport->route(envelope, "peer", "chat");
  loop.runUntilIdle();
  EXPECT_TRUE(connection().sentOfType("devices").empty());
  EXPECT_TRUE(connection().sentOfType("route").empty());

  deliver(readyMessage(transport->credentials().device).toJson());
  transport->route(envelope, "peer", "chat");
  loop.runUntilIdle();
  const auto routes = connection().sentOfType("route");
  ASSERT_EQ(routes.size(), 1u);
  const RelayMessage route = RelayMessage::fromJson(routes[0]);
  EXPECT_EQ(route.to, "peer");
  EXPECT_EQ(route.toEndpoint, "chat");
  const std::string payload(route.payload->begin(), route.payload->end());
  EXPECT_EQ(decodeJson<RelayEnvelope>(payload), envelope);
}

TEST_F(RelayTransportTest, WaitsForSendCapacity) {
  std::optional<bool> result;
  auto wait = [&] {
    result.reset();
    spawn(loop, "wait", [&]() -> Task<void> { result = co_await transport->waitForSendCapacity(); });
    loop.runUntilIdle();
  };
  wait();
  EXPECT_EQ(result, false);  // not ready

  auto& relay = signIn();
  wait();
  EXPECT_EQ(result, true);

  relay.holdWrites = true;
  for (int i = 0; i < 49; ++i) transport->send(RelayMessage("devices"));  // 1 in flight, 48 queued
  wait();
  EXPECT_FALSE(result);
  relay.completeWrites();  // one more leaves: 47 queued
  loop.advance(Seconds(0.025));
  EXPECT_EQ(result, true);

  for (int i = 0; i < 2; ++i) transport->send(RelayMessage("devices"));
  wait();
  loop.advance(Seconds(11.9));
  EXPECT_FALSE(result);
  loop.advance(Seconds(0.2));
  EXPECT_EQ(result, false);

  wait();
  relay.end();  // the connection goes while waiting
  loop.advance(Seconds(0.05));
  EXPECT_EQ(result, false);
}

TEST_F(RelayTransportTest, BacksOffWithJitter) {
  const struct {
    double random;
    double factor;
  } cases[] = {{0.5, 1.0}, {0.0, 0.85}, {0.999999, 1.1499997}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    random = c.random;
    sockets = std::make_shared<test::FakeWebSocketConnector>(loop);
    make(hostCredentials(key));
    // Each retry is announced once, with why and how long it waits.
    std::vector<std::pair<std::string, Seconds>> retries;
    transport->onRetry = [&](const std::string& reason, Seconds delay) { retries.emplace_back(reason, delay); };
    transport->start();
    loop.runUntilIdle();
    for (int i = 0; i < 7; ++i) failAndWait();
    const auto& times = sockets->connectTimes();
    ASSERT_EQ(times.size(), 8u);
    ASSERT_EQ(retries.size(), 7u);
    const double expected[] = {0.5, 1, 2, 4, 8, 8, 8};
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_NEAR(toSeconds(times[i + 1] - times[i]), expected[i] * c.factor, 1e-6) << i;
      EXPECT_NEAR(retries[i].second.count(), expected[i] * c.factor, 1e-6) << i;
      EXPECT_FALSE(retries[i].first.empty()) << i;
    }
    transport->stop();
  }
}

TEST_F(RelayTransportTest, BackOffStartsOverAfterThirtySecondsOfReadiness) {
  for (const double readyFor : {29.0, 30.0}) {
    SCOPED_TRACE(readyFor);
    sockets = std::make_shared<test::FakeWebSocketConnector>(loop);
    make(hostCredentials(key));
    transport->start();
    loop.runUntilIdle();
    failAndWait();  // waited 0.5
    failAndWait();  // waited 1
    challenge();
    deliver(readyMessage(transport->credentials().device).toJson());
    for (double t = 0; t < readyFor; t += 1) {
      loop.advance(Seconds(1));
      connection().answerPing();
    }
    failAndWait();
    const auto& times = sockets->connectTimes();
    const double waited = toSeconds(times.back() - times[times.size() - 2]) - readyFor;
    EXPECT_NEAR(waited, readyFor >= 30 ? 0.5 : 2.0, 1e-6);
    transport->stop();
  }
}

TEST_F(RelayTransportTest, GivesTheRelayFifteenSecondsToSayReady) {
  transport->start();
  loop.runUntilIdle();
  challenge();
  loop.advance(Seconds(14.9));
  EXPECT_FALSE(connection().closeCode);
  loop.advance(Seconds(0.1));
  EXPECT_EQ(connection().closeCode, 1001);
  loop.runUntilIdle();
  EXPECT_EQ(states.back(), "Reconnecting…");
}

TEST_F(RelayTransportTest, HeartbeatClosesASilentConnection) {
  auto& relay = signIn();
  loop.advance(Seconds(5));
  EXPECT_EQ(relay.outstandingPings(), 1u);
  // Answered pings keep it; the next tick sends a fresh one.
  EXPECT_TRUE(relay.answerPing());
  loop.advance(Seconds(5));
  EXPECT_EQ(relay.outstandingPings(), 1u);
  // Unanswered: nothing more is sent while it is younger than 8 s ...
  loop.advance(Seconds(5));
  EXPECT_EQ(relay.outstandingPings(), 1u);
  EXPECT_FALSE(relay.closeCode);
  // ... and the tick that finds it 10 s old closes the connection.
  loop.advance(Seconds(5));
  EXPECT_EQ(relay.closeCode, 1001);
  loop.runUntilIdle();
  EXPECT_EQ(states.back(), "Reconnecting…");
}

TEST_F(RelayTransportTest, APongWithAnErrorClosesTheConnection) {
  auto& relay = signIn();
  loop.advance(Seconds(5));
  relay.answerPing(false);
  EXPECT_EQ(relay.closeCode, 1001);
}

TEST_F(RelayTransportTest, ProbesTheConnection) {
  int answered = 0;
  // Not ready: reconnects at once, without calling back.
  transport->start();
  loop.runUntilIdle();
  transport->probe([&] { ++answered; });
  loop.runUntilIdle();
  EXPECT_EQ(connects(), 2u);

  challenge();
  deliver(readyMessage(transport->credentials().device).toJson());
  auto* relay = &connection();
  transport->probe([&] { ++answered; });
  relay->answerPing();
  EXPECT_EQ(answered, 1);
  // The answer cleared the outstanding ping: the heartbeat sends a new one.
  loop.advance(Seconds(5));
  EXPECT_EQ(relay->outstandingPings(), 1u);
  relay->answerPing();

  // Two probes: the first one's late answer counts for nothing.
  transport->probe([&] { answered += 10; }, Seconds(1.2));
  transport->probe([&] { answered += 100; }, Seconds(1.2));
  relay->answerPing();
  EXPECT_EQ(answered, 1);
  relay->answerPing();
  EXPECT_EQ(answered, 101);

  // Unanswered within its time-out: reconnects.
  const std::size_t before = connects();
  transport->probe({}, Seconds(1.2));
  loop.advance(Seconds(1.1));
  EXPECT_EQ(connects(), before);
  loop.advance(Seconds(0.1));
  EXPECT_EQ(connects(), before + 1);
}

TEST_F(RelayTransportTest, ReconnectsWhenTheNetworkChanges) {
  using net::NetworkPath;
  const NetworkPath wired{NetworkPath::Status::satisfied, {{"wiredEthernet", "eth0"}}};
  const NetworkPath both{NetworkPath::Status::satisfied,
                         {{"wifi", "wlan0"}, {"wiredEthernet", "eth0"}}};
  const NetworkPath bothReordered{NetworkPath::Status::satisfied,
                                  {{"wiredEthernet", "eth0"}, {"wifi", "wlan0"}}};
  signIn();
  paths.report(wired);  // the first report only records
  loop.runUntilIdle();
  EXPECT_EQ(connects(), 1u);
  paths.report(wired);
  paths.report(both);
  loop.runUntilIdle();
  EXPECT_EQ(connects(), 2u);
  EXPECT_EQ(disconnects, 1);
  paths.report(bothReordered);
  loop.runUntilIdle();
  EXPECT_EQ(connects(), 2u);

  paths.report({NetworkPath::Status::unsatisfied, {}});
  loop.runUntilIdle();
  EXPECT_EQ(states.back(), "Waiting for network");
  EXPECT_EQ(connects(), 2u);
  EXPECT_FALSE(connection().closeCode);
  // Back to satisfied from unsatisfied: a new signature, so a new connection.
  paths.report(wired);
  loop.runUntilIdle();
  EXPECT_EQ(connects(), 3u);

  transport->stop();
  EXPECT_EQ(paths.live(), 0u);
}

TEST_F(RelayTransportTest, StopEndsEverything) {
  transport->start();
  loop.runUntilIdle();
  connection().end();
  loop.runUntilIdle();  // now backing off
  const auto stateCount = states.size();
  const int disconnectsBefore = disconnects;
  transport->stop();
  EXPECT_EQ(disconnects, disconnectsBefore + 1);
  loop.advance(Seconds(60));
  EXPECT_EQ(states.size(), stateCount);
  EXPECT_EQ(connects(), 1u);
  EXPECT_EQ(disconnects, disconnectsBefore + 1);
  // A teardown with no socket still reports the disconnection.
  transport->stop();
  EXPECT_EQ(disconnects, disconnectsBefore + 2);
}

// The host's last word to a device is often queued behind another message
// still being written when it leaves the relay: stop() hands it to the socket
// before the close, while a reconnect leaves it with the old link.
TEST_F(RelayTransportTest, StopSendsWhatIsQueuedBeforeClosing) {
  const struct {
    const char* name;
    void (RelayTransport::*end)();
    bool delivered;
  } cases[] = {
      {"stop", &RelayTransport::stop, true},
      {"reconnect", &RelayTransport::reconnect, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(hostCredentials(key));
    auto& relay = signIn();
    relay.holdWrites = true;
    transport->send(RelayMessage("devices"));  // in flight
    RelayMessage word("route");
    word.to = "device-1";
    word.error = "last word";
    transport->send(word);
    loop.runUntilIdle();
    ASSERT_TRUE(relay.sentOfType("route").empty());

    (transport.get()->*c.end)();
    // The fake refuses writes once closed: whatever it holds came first.
    EXPECT_EQ(relay.closeCode, 1001);
    const auto routed = relay.sentOfType("route");
    if (c.delivered) {
      ASSERT_EQ(routed.size(), 1u);
      EXPECT_EQ(routed[0].value("error", ""), "last word");
      EXPECT_EQ(relay.sentJson(relay.sent.size() - 1).value("type", ""), "route");
    } else {
      EXPECT_TRUE(routed.empty());
    }
    relay.completeWrites();
    loop.runUntilIdle();
    EXPECT_EQ(relay.sentOfType("route").size(), c.delivered ? 1u : 0u);
    if (connects() > 1) {
      EXPECT_TRUE(connection().sentOfType("route").empty());
    }
    transport->stop();
  }
}

TEST_F(RelayTransportTest, AnInvalidServiceAddressKeepsRetrying) {
  RelayCredentials credentials = hostCredentials(key);
  credentials.service = *Url::parse("http://relay.example");
  make(credentials);
  transport->start();
  loop.advance(Seconds(3));
  EXPECT_EQ(connects(), 0u);
  EXPECT_TRUE(transport->isRunning());
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "Reconnecting…");
  EXPECT_GE(std::ranges::count(states, "Reconnecting…"), 2);
}

TEST_F(RelayTransportTest, DestroyingTheTransportSilencesEverything) {
  auto& relay = signIn();
  transport->probe([] {}, Seconds(1));
  transport.reset();
  relay.answerPing();
  relay.deliver(Json{{"type", "devices"}});
  relay.end();
  loop.advance(Seconds(60));
  EXPECT_EQ(connects(), 1u);
}

}  // namespace
}  // namespace hx
