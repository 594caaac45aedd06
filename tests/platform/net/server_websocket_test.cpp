#include <gtest/gtest.h>

#include <functional>

#include "platform/net/http_server.h"
#include "platform/net/websocket.h"
#include "tests/platform/net/server_test_peers.h"
#include "tests/support/log_capture.h"

namespace hx::net {
namespace {

using test_peers::CertificateFolder;
using test_peers::RawClient;

// What the server saw of one WebSocket connection.
struct Seen {
  std::vector<std::string> messages;
  std::optional<std::uint16_t> closeCode;
  std::string closeWhy;
  int drained = 0;
};

// A WebSocket server on 127.0.0.1 at "/v2/ws" that answers each message with
// "echo " and the message, and records what it saw.
struct EchoServer {
  explicit EchoServer(std::optional<ServerCertificate> certificate, HttpServerOptions options = {}) {
    options.listen = {{"127.0.0.1", 0}};
    options.certificate = std::move(certificate);
    server = HttpServer::create(loop, std::move(options));
    server->connectionEnded = [this](const PeerAddress&) { ++ended; };
    server->acceptWebSockets(
        "/v2/ws", {.opened = [this](std::shared_ptr<ServerWebSocket> socket, const HttpServerRequest&) {
          auto& seen = connections.emplace_back(socket, std::make_shared<Seen>()).second;
          if (pauseAtOpen) socket->pauseReading();
          std::weak_ptr<ServerWebSocket> weak = socket;
          socket->onMessage = [weak, seen](std::string message, bool text) {
            if (message == "throw") throw std::runtime_error("the handler's own fault");
            seen->messages.push_back(message);
            if (auto socket = weak.lock(); socket && text) socket->send("echo " + message);
          };
          socket->onDrained = [seen] { ++seen->drained; };
          socket->onClose = [seen](std::uint16_t code, const std::string& why) {
            seen->closeCode = code;
            seen->closeWhy = why;
          };
        }});
    server->listen();
    url = "wss://127.0.0.1:" + std::to_string(port()) + "/v2/ws";
  }

  std::uint16_t port() const { return server->boundAddresses().at(0).port; }
  bool waitForConnections(std::size_t count) {
    return loop.runUntil([&] { return connections.size() >= count; });
  }

  ManualEventLoop loop;
  std::shared_ptr<HttpServer> server;
  std::string url;
  bool pauseAtOpen = false;
  std::vector<std::pair<std::shared_ptr<ServerWebSocket>, std::shared_ptr<Seen>>> connections;
  int ended = 0;
};

// A client WebSocket of Halvix's own and what it received.
struct Client {
  Client(WebSocketConnector& connector, const std::string& url) : socket(connector.connect(url)) {
    socket->onMessage = [this](Bytes message, bool) {
      messages.emplace_back(message.begin(), message.end());
    };
    socket->onClose = [this](const std::string& why) { closed = why; };
  }

  std::shared_ptr<WebSocket> socket;
  std::vector<std::string> messages;
  std::optional<std::string> closed;
};

std::unique_ptr<WebSocketConnector> trusting(EventLoop& loop, const CertificateFolder& folder) {
  return makeWebSocketConnector(loop, {.trustedCertificates = folder.files.authority});
}

TEST(ServerWebSocket, CarriesTextBothWaysAndEndsWithTheCloseCode) {
  CertificateFolder certificates;
  EchoServer echo(certificates.certificate());
  auto connector = trusting(echo.loop, certificates);

  Client client(*connector, echo.url);
  client.socket->sendText("hello", nullptr);
  ASSERT_TRUE(echo.loop.runUntil([&] { return client.messages.size() == 1; }));
  EXPECT_EQ(client.messages[0], "echo hello");
  std::optional<bool> pong;
  client.socket->ping([&](bool answered) { pong = answered; });
  ASSERT_TRUE(echo.loop.runUntil([&] { return pong.has_value(); }));
  EXPECT_TRUE(*pong);
  auto [socket, seen] = echo.connections.at(0);
  EXPECT_EQ(seen->drained, 1);
  EXPECT_EQ(socket->queuedBytes(), 0u);
  EXPECT_EQ(socket->peer().address, "127.0.0.1");
  EXPECT_EQ(socket->client(), "127.0.0.1");

  // The peer's close code reaches the server; the server's own reaches it.
  client.socket->close(1000);
  ASSERT_TRUE(echo.loop.runUntil([&] { return seen->closeCode.has_value(); }));
  EXPECT_EQ(*seen->closeCode, 1000);
  EXPECT_FALSE(socket->send("too late"));

  Client second(*connector, echo.url);
  ASSERT_TRUE(echo.waitForConnections(2));
  auto [secondSocket, secondSeen] = echo.connections.at(1);
  secondSocket->send("last words");
  secondSocket->close(4000, "going");
  ASSERT_TRUE(echo.loop.runUntil([&] { return second.closed && secondSeen->closeCode; }));
  EXPECT_EQ(second.messages, std::vector<std::string>{"last words"});
  EXPECT_EQ(*secondSeen->closeCode, 4000);
  ASSERT_TRUE(echo.loop.runUntil([&] { return echo.ended == 2; }));
  EXPECT_EQ(echo.server->connectionCount(), 0u);
}

TEST(ServerWebSocket, ClosesWithTooBigOnAMessageOverTheClientsOwnLimit) {
  CertificateFolder certificates;
  struct Case {
    std::size_t bytes;
    bool delivered;
  };
  for (const Case c : {Case{262144, true}, Case{262145, false}, Case{3 << 20, false}}) {
    EchoServer echo(certificates.certificate());
    auto connector = trusting(echo.loop, certificates);
    Client client(*connector, echo.url);
    client.socket->sendText(std::string(c.bytes, 'm'), nullptr);
    client.socket->sendText("after", nullptr);
    ASSERT_TRUE(echo.waitForConnections(1));
    auto seen = echo.connections[0].second;
    if (c.delivered) {
      ASSERT_TRUE(echo.loop.runUntil([&] { return seen->messages.size() == 2; })) << c.bytes;
      EXPECT_EQ(seen->messages[0].size(), c.bytes);
      EXPECT_FALSE(seen->closeCode);
    } else {
      ASSERT_TRUE(echo.loop.runUntil([&] { return seen->closeCode && client.closed; })) << c.bytes;
      EXPECT_EQ(*seen->closeCode, 1009) << c.bytes;
      EXPECT_TRUE(seen->messages.empty()) << c.bytes;
    }
  }
}

// A client text frame, masked with a zero key (which leaves the payload as it
// is), as a client that writes frames by hand sends it.
std::string maskedTextFrame(const std::string& payload) {
  const std::size_t size = payload.size();
  std::string frame = "\x81";
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  }
  frame += std::string(4, '\0');
  return frame + payload;
}

TEST(ServerWebSocket, TellsThePeerItsCloseCode) {
  test::LogCapture log;
  struct Case {
    const char* name;
    std::function<void(RawClient&, EchoServer&)> act;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"message over the limit",
       [](RawClient& client, EchoServer&) { client.send(maskedTextFrame(std::string(1001, 't'))); },
       1009},
      {"handler failed", [](RawClient& client, EchoServer&) { client.send(maskedTextFrame("throw")); },
       1011},
      {"closed by the server",
       [](RawClient&, EchoServer& echo) { echo.connections[0].first->close(4000, "bye"); }, 4000},
      {"server stopped", [](RawClient&, EchoServer& echo) { echo.server->stop(); }, 1001},
  };
  for (const auto& c : cases) {
    EchoServer echo(std::nullopt, {.maxMessageBytes = 1000});
    auto client = RawClient::connect("127.0.0.1", echo.port());
    ASSERT_TRUE(client) << c.name;
    client->send(test_peers::upgradeRequest("/v2/ws"));
    ASSERT_TRUE(client->waitFor(echo.loop, "\r\n\r\n")) << c.name;
    ASSERT_TRUE(echo.waitForConnections(1)) << c.name;
    EXPECT_TRUE(client->received().starts_with("HTTP/1.1 101 ")) << client->received();
    EXPECT_EQ(client->received().find("Beast"), std::string::npos) << client->received();
    const std::size_t opening = client->received().size();
    c.act(*client, echo);
    ASSERT_TRUE(client->waitFor(echo.loop, std::string(1, '\x88'))) << c.name;
    ASSERT_TRUE(echo.loop.runUntil([&] {
      client->readAvailable();
      return client->received().size() >= opening + 4;
    })) << c.name;
    const std::string frame = client->received().substr(opening);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x88u) << c.name;
    const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(frame[2]) << 8) |
                                                 static_cast<unsigned char>(frame[3]));
    EXPECT_EQ(code, c.code) << c.name;
  }
  EXPECT_TRUE(log.contains("a WebSocket message's handler failed: the handler's own fault",
                           LogLevel::error));
}

// A peer silent for the idle time is pinged, one silent for twice as long
// is cut; a message or a pong is word from it, and a connection whose
// reading is paused is not silent (nobody listens to it).
TEST(ServerWebSocket, PingsASilentPeerAndCutsItAfterTwiceTheIdleTime) {
  constexpr Seconds kIdle{10};
  const std::string ping("\x89\x00", 2);
  const std::string pong("\x8a\x80\0\0\0\0", 6);
  struct Case {
    const char* name;
    // What the peer does every half idle time, after the server's last word.
    std::function<void(RawClient&, EchoServer&)> act;
    bool pinged;
    bool cut;
  };
  const Case cases[] = {
      {"silent", [](RawClient&, EchoServer&) {}, true, true},
      {"sends messages", [](RawClient& client, EchoServer&) { client.send(maskedTextFrame("here")); }, false, false},
      {"answers pings",
       [&](RawClient& client, EchoServer&) {
         client.readAvailable();
         if (client.received().find(ping) != std::string::npos) client.send(pong);
       },
       true, false},
      {"paused", [](RawClient&, EchoServer& echo) { echo.connections.at(0).first->pauseReading(); }, false, false},
  };
  for (const auto& c : cases) {
    EchoServer echo(std::nullopt, {.idleTimeout = kIdle});
    auto client = RawClient::connect("127.0.0.1", echo.port());
    ASSERT_TRUE(client) << c.name;
    client->send(test_peers::upgradeRequest("/v2/ws"));
    ASSERT_TRUE(client->waitFor(echo.loop, "\r\n\r\n")) << c.name;
    ASSERT_TRUE(echo.waitForConnections(1)) << c.name;
    auto seen = echo.connections.at(0).second;
    // Four idle times in half steps, the peer acting before each.
    for (int step = 0; step < 8 && !seen->closeCode; ++step) {
      c.act(*client, echo);
      echo.loop.runUntilIdle();
      echo.loop.advance(kIdle / 2);
      echo.loop.runUntilIdle();
    }
    client->readAvailable();
    EXPECT_EQ(client->received().find(ping) != std::string::npos, c.pinged) << c.name;
    if (c.cut) {
      ASSERT_TRUE(echo.loop.runUntil([&] { return seen->closeCode.has_value(); })) << c.name;
      EXPECT_EQ(*seen->closeCode, 1006) << c.name;
      EXPECT_EQ(echo.loop.now() - ManualEventLoop::kStart, 2 * kIdle) << c.name;
      EXPECT_TRUE(client->waitForClose(echo.loop)) << c.name;
    } else {
      EXPECT_FALSE(seen->closeCode) << c.name << ": " << seen->closeWhy;
    }
  }
}

TEST(ServerWebSocket, HoldsMessagesBackWhileReadingIsPaused) {
  CertificateFolder certificates;
  EchoServer echo(certificates.certificate());
  echo.pauseAtOpen = true;
  auto connector = trusting(echo.loop, certificates);
  Client client(*connector, echo.url);
  int written = 0;
  for (const char* text : {"one", "two", "three"}) {
    client.socket->sendText(text, [&](bool done) { written += done ? 1 : 0; });
  }
  ASSERT_TRUE(echo.waitForConnections(1));
  // Once written, the messages are at the server's socket (loopback loses no
  // time), where a reading server would take them in its next round.
  ASSERT_TRUE(echo.loop.runUntil([&] { return written == 3; }));
  echo.loop.runUntilIdle();
  auto [socket, seen] = echo.connections[0];
  EXPECT_TRUE(seen->messages.empty());

  socket->resumeReading();
  ASSERT_TRUE(echo.loop.runUntil([&] { return client.messages.size() == 3; }));
  EXPECT_EQ(seen->messages, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(client.messages, (std::vector<std::string>{"echo one", "echo two", "echo three"}));
}

TEST(ServerWebSocket, ClosesAPeerThatStopsReadingOnceItsQueueIsFull) {
  constexpr std::size_t bound = 256 * 1024;
  EchoServer echo(std::nullopt, {.maxQueuedBytes = bound});
  // A client that opens the connection by hand and then reads nothing more.
  auto stalled = RawClient::connect("127.0.0.1", echo.port(), /*receiveBuffer=*/4096);
  ASSERT_TRUE(stalled);
  stalled->send(test_peers::upgradeRequest("/v2/ws"));
  ASSERT_TRUE(stalled->waitFor(echo.loop, "\r\n\r\n"));
  ASSERT_TRUE(stalled->received().starts_with("HTTP/1.1 101 ")) << stalled->received();
  ASSERT_TRUE(echo.waitForConnections(1));
  auto [socket, seen] = echo.connections[0];

  const std::string message(16 * 1024, 'q');
  std::size_t sent = 0;
  std::size_t mostQueued = 0;
  // The kernel's buffers take a few megabytes first; far fewer than this.
  for (int i = 0; i < 4096 && socket->send(message); ++i) {
    ++sent;
    mostQueued = std::max(mostQueued, socket->queuedBytes());
    echo.loop.runUntilIdle();
  }
  EXPECT_LT(sent, 4096u) << "the queue never filled";
  EXPECT_LE(mostQueued, bound);
  ASSERT_TRUE(echo.loop.runUntil([&] { return seen->closeCode.has_value(); }));
  EXPECT_EQ(*seen->closeCode, 1008);
  EXPECT_TRUE(stalled->waitForClose(echo.loop));
  ASSERT_TRUE(echo.loop.runUntil([&] { return echo.ended == 1; }));
}

TEST(ServerWebSocket, ServesANewCertificateToNewConnectionsWhileOpenOnesKeepTheirs) {
  CertificateFolder first;
  CertificateFolder second(test::TestCertificate::unknownAuthority);
  const auto secondAuthority = second.folder / "stranger.pem";
  EchoServer echo(first.certificate());
  auto trustsFirst = trusting(echo.loop, first);
  auto trustsSecond = makeWebSocketConnector(echo.loop, {.trustedCertificates = secondAuthority});

  Client open(*trustsFirst, echo.url);
  open.socket->sendText("before", nullptr);
  ASSERT_TRUE(echo.loop.runUntil([&] { return open.messages.size() == 1; }));

  echo.server->setCertificate(second.certificate());
  Client refused(*trustsFirst, echo.url);
  Client accepted(*trustsSecond, echo.url);
  accepted.socket->sendText("new", nullptr);
  ASSERT_TRUE(echo.loop.runUntil([&] { return refused.closed && accepted.messages.size() == 1; }));
  EXPECT_NE(refused.closed->find("TLS handshake"), std::string::npos) << *refused.closed;
  EXPECT_EQ(accepted.messages[0], "echo new");

  open.socket->sendText("after", nullptr);
  ASSERT_TRUE(echo.loop.runUntil([&] { return open.messages.size() == 2; }));
  EXPECT_EQ(open.messages[1], "echo after");
  EXPECT_FALSE(open.closed);
}

TEST(ServerWebSocket, StoppingTheServerClosesEveryConnectionGoingAway) {
  CertificateFolder certificates;
  EchoServer echo(certificates.certificate());
  auto connector = trusting(echo.loop, certificates);
  Client one(*connector, echo.url);
  Client two(*connector, echo.url);
  ASSERT_TRUE(echo.waitForConnections(2));

  echo.server->stop();
  ASSERT_TRUE(echo.loop.runUntil([&] { return one.closed && two.closed && echo.ended == 2; }));
  for (const auto& [socket, seen] : echo.connections) {
    ASSERT_TRUE(seen->closeCode);
    EXPECT_EQ(*seen->closeCode, 1001);
  }
  EXPECT_EQ(echo.server->connectionCount(), 0u);
  Client late(*connector, echo.url);
  ASSERT_TRUE(echo.loop.runUntil([&] { return late.closed.has_value(); }));
}

// A client's close writes the messages it has queued, then the close frame,
// also once its owner has dropped the socket (as one that leaves right after
// saying goodbye does); a dropped socket calls nothing back.
TEST(ServerWebSocket, AClientsCloseSendsWhatIsQueuedFirst) {
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped after close" : "kept");
    CertificateFolder certificates;
    EchoServer echo(certificates.certificate());
    auto connector = trusting(echo.loop, certificates);
    Client client(*connector, echo.url);
    client.socket->sendText("hello", nullptr);
    ASSERT_TRUE(echo.loop.runUntil([&] { return client.messages.size() == 1; }));
    auto seen = echo.connections.at(0).second;

    // One write in flight, the rest queued behind it.
    std::vector<std::string> sent{"hello"};
    std::vector<std::string> events;
    for (int i = 0; i < 8; ++i) {
      sent.push_back(std::to_string(i) + std::string(16 * 1024, 'm'));
      client.socket->send(Bytes(sent.back().begin(), sent.back().end()), [&events](bool written) {
        events.push_back(written ? "written" : "failed");
      });
    }
    client.socket->onClose = [&events](const std::string&) { events.push_back("closed"); };
    client.socket->close(1000);
    client.socket->send(Bytes{'x'}, [&events](bool written) {
      events.push_back(written ? "written late" : "refused");
    });
    if (dropped) client.socket.reset();

    ASSERT_TRUE(echo.loop.runUntil([&] { return seen->closeCode.has_value(); }));
    EXPECT_EQ(*seen->closeCode, 1000);
    EXPECT_EQ(seen->messages, sent);
    ASSERT_TRUE(echo.loop.runUntil([&] { return echo.ended == 1; }));
    echo.loop.runUntilIdle();
    if (dropped) {
      EXPECT_TRUE(events.empty());
    } else {
      std::vector<std::string> expected{"refused"};
      expected.insert(expected.end(), 8, "written");
      expected.push_back("closed");
      EXPECT_EQ(events, expected);
    }
  }
}

// A peer that reads nothing holds a closing client for the close's grace at
// most: the connection is cut, the writes left over fail, and only then does
// the owner hear of the close.
TEST(ServerWebSocket, AClientsCloseIsBoundedWhenThePeerReadsNothing) {
  CertificateFolder certificates;
  EchoServer echo(certificates.certificate());
  echo.pauseAtOpen = true;
  auto connector = trusting(echo.loop, certificates);
  Client client(*connector, echo.url);
  // Far more than the kernel's buffers on both sides take in.
  constexpr int count = 96;
  const Bytes message(200 * 1024, 's');
  int written = 0;
  int failed = 0;
  bool doneAfterClose = false;
  for (int i = 0; i < count; ++i) {
    client.socket->send(message, [&](bool ok) {
      ++(ok ? written : failed);
      doneAfterClose = doneAfterClose || client.closed.has_value();
    });
  }
  ASSERT_TRUE(echo.loop.runUntil([&] { return written > 0; }));
  client.socket->close(1000);
  ASSERT_TRUE(echo.loop.runUntil([&] { return client.closed.has_value(); }, Seconds(15)));
  EXPECT_GT(failed, 0);
  EXPECT_EQ(written + failed, count);
  EXPECT_FALSE(doneAfterClose);

  // The server finds the connection gone once it reads again.
  echo.connections.at(0).first->resumeReading();
  ASSERT_TRUE(echo.loop.runUntil([&] { return echo.ended == 1; }));
}

TEST(ServerWebSocket, ADroppedServerCallsNothingBack) {
  CertificateFolder certificates;
  auto echo = std::make_unique<EchoServer>(certificates.certificate());
  ManualEventLoop& loop = echo->loop;
  auto connector = trusting(loop, certificates);
  Client client(*connector, echo->url);
  ASSERT_TRUE(echo->waitForConnections(1));
  auto seen = echo->connections[0].second;
  auto socket = echo->connections[0].first;
  echo->connections.clear();
  echo->server.reset();
  ASSERT_TRUE(loop.runUntil([&] { return client.closed.has_value(); }));
  EXPECT_FALSE(seen->closeCode);
  EXPECT_FALSE(socket->send("to nobody"));
}

}  // namespace
}  // namespace hx::net
