// The relay on real sockets (127.0.0.1, plain HTTP, a virtual clock) under
// the floods its limits are for: guessed codes, a reader that stopped, many
// connections from one address, a sender of too many routes. After each the
// relay still pairs a new device by its code.
#include <gtest/gtest.h>

#include <array>

#include "core/codec/base64.h"
#include "platform/net/websocket.h"
#include "services/relay/relay_server.h"
#include "tests/platform/net/server_test_peers.h"
#include "tests/services/relay/relay_core_fixture.h"
#include "tests/support/log_capture.h"

namespace hx::relay::test {
namespace {

using net::test_peers::RawClient;

const std::string kServiceURL = "https://relay.example.test";

// A client's WebSocket frame of `text`, masked as clients must.
std::string clientFrame(std::string_view text) {
  std::string frame{char(0x81)};
  if (text.size() < 126) {
    frame += char(0x80 | text.size());
  } else if (text.size() < 65536) {
    frame += char(0x80 | 126);
    frame += char(text.size() >> 8);
    frame += char(text.size() & 0xFF);
  } else {
    frame += char(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += char((text.size() >> shift) & 0xFF);
  }
  const std::array<char, 4> mask{0x1f, 0x2e, 0x3d, 0x4c};
  frame.append(mask.data(), mask.size());
  for (std::size_t i = 0; i < text.size(); ++i) frame += char(text[i] ^ mask[i % 4]);
  return frame;
}

// The text of the first whole frame the server sent after its upgrade answer.
std::optional<std::string> firstServerMessage(const std::string& received) {
  const std::size_t head = received.find("\r\n\r\n");
  if (head == std::string::npos || received.size() < head + 6) return std::nullopt;
  std::size_t at = head + 4;
  std::size_t length = static_cast<unsigned char>(received[at + 1]) & 0x7F;
  at += 2;
  if (length == 126) {
    length = (std::size_t(static_cast<unsigned char>(received[at])) << 8) | static_cast<unsigned char>(received[at + 1]);
    at += 2;
  }
  if (received.size() < at + length) return std::nullopt;
  return received.substr(at, length);
}

// A device on Halvix's own WebSocket client that answers the challenge.
struct Client {
  Client(net::WebSocketConnector& connector, const std::string& url, const TestDevice& device,
         const std::string& endpoint, std::optional<std::string> token = std::nullopt) {
    socket = connector.connect(url);
    socket->onMessage = [this, &device, endpoint, token](Bytes bytes, bool) {
      const RelayMessage m = RelayMessage::fromJson(parseJson(std::string(bytes.begin(), bytes.end())));
      if (m.type == "challenge") return send(dumpJson(device.answer(m, endpoint, token).toJson()));
      if (m.type == "ready") ready = true;
      received.push_back(m);
    };
    socket->onClose = [this](const std::string&) { closed = true; };
  }
  void send(std::string text) { socket->sendText(std::move(text), [](bool) {}); }

  std::shared_ptr<net::WebSocket> socket;
  std::vector<RelayMessage> received;
  bool ready = false;
  bool closed = false;
};

std::string routeText(const std::string& to, const std::string& endpoint, std::string_view payload) {
  Json route{{"type", "route"}, {"to", to}, {"toEndpoint", endpoint},
             {"payload", base64Encode(Bytes(payload.begin(), payload.end()))}};
  return dumpJson(route);
}

class RelayServerFloodTest : public ::testing::Test {
 protected:
  // Starts the relay with `limits`; hosts are admitted openly.
  void start(RelayLimits limits) {
    ServeOptions options;
    options.listen = {{"127.0.0.1", 0}};
    options.plainHTTP = true;
    options.hostAdmission = HostAdmission::open;
    options.limits = limits;
    // As behind a reverse proxy that ends TLS: the address devices use.
    options.publicURL = kServiceURL;
    server.emplace(loop, store, options);
    server->listen();
    port = server->boundAddresses().at(0).port;
    url = "ws://127.0.0.1:" + std::to_string(port) + "/v2/ws";
    host = std::make_unique<Client>(*connector, url, hostDevice, "desktop");
    ASSERT_TRUE(loop.runUntil([&] { return host->ready; }));
  }
  void TearDown() override {
    if (server) server->stop();
    loop.runUntil([&] { return !server || server->connectionCount() == 0; }, Seconds(5));
  }

  // POST …/v2/pairing/resolve on a connection of its own: status and body.
  std::pair<int, std::string> resolve(const std::string& code) {
    const std::string body = dumpJson(Json{{"code", code}});
    const std::string answer = net::test_peers::exchange(
        loop, port,
        "POST /v2/pairing/resolve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    const std::size_t space = answer.find(' ');
    const std::size_t head = answer.find("\r\n\r\n");
    if (space == std::string::npos || head == std::string::npos) return {0, answer};
    return {std::stoi(answer.substr(space + 1, 3)), answer.substr(head + 4)};
  }

  // The host invites; its code is looked up and a new device pairs with the
  // link's token, as a person pairing a device would.
  void expectANewPairing() {
    ASSERT_TRUE(host->ready && !host->closed) << "the host lost its connection";
    const Url service = *Url::parse(kServiceURL);
    const RelayPairing pairing =
        RelayPairing::make(service, hostDevice.record(), base64UrlEncode(randomBytes(32)), loop.wallNow() + Seconds(600));
    RelayMessage invite("invite");
    invite.token = RelayPairing::enrollmentToken(pairing.token);
    const std::string text = pairing.encoded();
    invite.payload = Bytes(text.begin(), text.end());
    const std::size_t before = host->received.size();
    host->send(dumpJson(invite.toJson()));
    ASSERT_TRUE(loop.runUntil([&] { return host->received.size() > before; }));
    const RelayMessage invited = host->received.back();
    ASSERT_EQ(invited.type, "invited");
    ASSERT_TRUE(invited.pairingCode);
    const auto [status, body] = resolve(*invited.pairingCode);
    ASSERT_EQ(status, 200) << body;
    const RelayPairing found = RelayPairing::decode(parseJson(body).value("pairing", ""), loop.wallNow());
    auto device = std::make_unique<TestDevice>("New device " + std::to_string(++pairings), &hostDevice);
    Client paired(*connector, url, *device, "chat", RelayPairing::enrollmentToken(found.token));
    ASSERT_TRUE(loop.runUntil([&] { return paired.ready || paired.closed; }));
    EXPECT_TRUE(paired.ready);
    EXPECT_TRUE(store.client(device->id()));
    devices.push_back(std::move(device));
  }

  ManualEventLoop loop;
  MemoryRelayStore store;
  std::unique_ptr<net::WebSocketConnector> connector = net::makeWebSocketConnector(loop);
  std::optional<RelayServer> server;
  std::uint16_t port = 0;
  std::string url;
  TestDevice hostDevice{"Studio"};
  std::unique_ptr<Client> host;
  std::vector<std::unique_ptr<TestDevice>> devices;
  int pairings = 0;
};

TEST_F(RelayServerFloodTest, TheEleventhMissedCodeIsRefusedAndSoIsARightOneAfterIt) {
  start(RelayLimits{});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(resolve("0000000" + std::to_string(i)).first, 404) << i;
  const auto refused = resolve("00000010");
  EXPECT_EQ(refused.first, 429);
  EXPECT_EQ(parseJson(refused.second).value("error", ""), "Too many attempts. Try again later.");

  RelayMessage invite("invite");
  const RelayPairing pairing = RelayPairing::make(*Url::parse(kServiceURL),
                                                  hostDevice.record(), base64UrlEncode(randomBytes(32)),
                                                  loop.wallNow() + Seconds(600));
  invite.token = RelayPairing::enrollmentToken(pairing.token);
  const std::string text = pairing.encoded();
  invite.payload = Bytes(text.begin(), text.end());
  host->send(dumpJson(invite.toJson()));
  ASSERT_TRUE(loop.runUntil([&] { return host->received.back().type == "invited"; }));
  ASSERT_TRUE(host->received.back().pairingCode);
  EXPECT_EQ(resolve(*host->received.back().pairingCode).first, 429) << "a right code past the limit";

  // The window over, the source looks codes up again.
  loop.advance(Seconds(600));
  expectANewPairing();
}

TEST_F(RelayServerFloodTest, AReaderThatStoppedIsClosedAtTheQueueBound) {
  RelayLimits limits;
  limits.maxMessageBytes = 65536;
  limits.maxQueuedBytes = 256 * 1024;
  limits.inboundBurstBytes = limits.inboundBytesPerSecond = 64u << 20;
  limits.inboundBurstMessages = limits.inboundMessagesPerSecond = 100000;
  start(limits);
  hx::test::LogCapture log(LogLevel::info);

  // A second host connection that reads its challenge and ready, then stops.
  auto reader = RawClient::connect("127.0.0.1", port, /*receiveBuffer=*/4096);
  ASSERT_TRUE(reader);
  reader->send(net::test_peers::upgradeRequest("/v2/ws"));
  ASSERT_TRUE(reader->waitFor(loop, "\"challenge\""));
  const auto challengeText = firstServerMessage(reader->received());
  ASSERT_TRUE(challengeText);
  const RelayMessage challenge = RelayMessage::fromJson(parseJson(*challengeText));
  reader->send(clientFrame(dumpJson(hostDevice.answer(challenge, "desktop").toJson())));
  ASSERT_TRUE(reader->waitFor(loop, "\"ready\""));

  TestDevice phone("Phone", &hostDevice);
  store.putClient(phone.record(), loop.wallNow());
  Client sender(*connector, url, phone, "chat");
  ASSERT_TRUE(loop.runUntil([&] { return sender.ready; }));
  const std::string payload(40000, 'x');
  // The kernel's buffers on both sides take some megabytes first; the bound
  // of sends keeps the test finite if the relay never closed it.
  std::size_t sent = 0;
  std::size_t arrived = 0;
  host->socket->onMessage = [&](Bytes, bool) { ++arrived; };
  const auto readerClosed = [&] { return log.contains("fell"); };
  for (int i = 0; i < 2000 && !readerClosed(); ++i) {
    sender.send(routeText(hostDevice.id(), "desktop", payload));
    sent += 1;
    loop.runUntil([&] { return readerClosed() || arrived >= sent; }, Seconds(1));
  }
  ASSERT_TRUE(readerClosed()) << "still open after " << sent << " routes";
  EXPECT_TRUE(reader->waitForClose(loop));
  EXPECT_TRUE(log.contains("closed a connection from 127.0.0.1 whose reader fell"));
  // The host's reading connection got every route meanwhile.
  EXPECT_TRUE(loop.runUntil([&] { return arrived >= sent; }, Seconds(10)));
  EXPECT_FALSE(sender.closed);
  host->socket->onMessage = [h = host.get()](Bytes bytes, bool) {
    h->received.push_back(RelayMessage::fromJson(parseJson(std::string(bytes.begin(), bytes.end()))));
  };
  expectANewPairing();
}

TEST_F(RelayServerFloodTest, TheConnectionCapPerAddressHolds) {
  RelayLimits limits;
  limits.maxConnectionsPerSource = 6;  // the host's connection is one of them
  start(limits);
  std::vector<RawClient> clients;
  for (int i = 0; i < 5; ++i) {
    auto client = RawClient::connect("127.0.0.1", port);
    ASSERT_TRUE(client);
    clients.push_back(std::move(*client));
  }
  loop.runUntilIdle();
  auto over = RawClient::connect("127.0.0.1", port);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->waitForClose(loop)) << "a seventh connection from one address";
  EXPECT_EQ(server->turnedAway(), 1u);
  for (auto& client : clients) EXPECT_FALSE(client.readAvailable()) << "the first five stay open";

  // Ones that go make room: the device that pairs needs two connections
  // (its look-up and its WebSocket).
  clients.clear();
  ASSERT_TRUE(loop.runUntil([&] { return server->connectionCount() == 1; }));
  expectANewPairing();
}

TEST_F(RelayServerFloodTest, ARouteFloodIsHeldBackAndLosesNothing) {
  RelayLimits limits;
  limits.inboundMessagesPerSecond = 10;
  limits.inboundBurstMessages = 10;
  start(limits);
  TestDevice phone("Phone", &hostDevice);
  store.putClient(phone.record(), loop.wallNow());
  Client sender(*connector, url, phone, "chat");
  ASSERT_TRUE(loop.runUntil([&] { return sender.ready; }));

  std::vector<std::string> arrived;
  host->socket->onMessage = [&](Bytes bytes, bool) {
    const Json route = parseJson(std::string(bytes.begin(), bytes.end()));
    const Bytes payload = base64Decode(route.value("payload", "")).value_or(Bytes{});
    arrived.emplace_back(payload.begin(), payload.end());
  };
  constexpr int kRoutes = 60;
  for (int i = 0; i < kRoutes; ++i) sender.send(routeText(hostDevice.id(), "desktop", "route " + std::to_string(i)));
  // The burst (its first message was the authentication) and the first
  // message past it come through; then reading stops until time moves on.
  loop.runUntil([&] { return arrived.size() >= 10; }, Seconds(5));
  loop.runUntil([] { return false; }, Seconds(0.3));
  EXPECT_EQ(arrived.size(), 10u);
  EXPECT_GT(server->throttled(), 0u);
  // Each tenth of a second lets one more through.
  for (int step = 0; step < 200 && arrived.size() < kRoutes; ++step) {
    const std::size_t before = arrived.size();
    loop.advance(Seconds(0.1));
    loop.runUntil([&] { return arrived.size() > before; }, Seconds(2));
  }
  ASSERT_EQ(arrived.size(), std::size_t(kRoutes));
  for (int i = 0; i < kRoutes; ++i) EXPECT_EQ(arrived[std::size_t(i)], "route " + std::to_string(i));
  EXPECT_FALSE(sender.closed);
  host->socket->onMessage = [h = host.get()](Bytes bytes, bool) {
    h->received.push_back(RelayMessage::fromJson(parseJson(std::string(bytes.begin(), bytes.end()))));
  };
  expectANewPairing();
}

}  // namespace
}  // namespace hx::relay::test
