#include "platform/net/http_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "core/base/posix_file.h"
#include "platform/net/beast_https_client.h"
#include "platform/net/threaded_https_exchange.h"
#include "platform/net/tls_identity.h"
#include "tests/platform/net/server_test_peers.h"
#include "tests/support/log_capture.h"

namespace hx::net {
namespace {

using test_peers::CertificateFolder;
using test_peers::RawClient;

constexpr Seconds kHandshake{10.0};

// A server on 127.0.0.1 with the routes the relay has: resolving a pairing
// code (answering now or later) and its WebSocket, whose admission refuses a
// full server.
struct RoutedServer {
  explicit RoutedServer(std::optional<ServerCertificate> certificate = std::nullopt) {
    server = HttpServer::create(loop, {.listen = {{"127.0.0.1", 0}},
                                       .certificate = std::move(certificate),
                                       .handshakeTimeout = kHandshake,
                                       .maxRequestHeaderBytes = 2048,
                                       .maxRequestBodyBytes = 1024});
    server->clientAddress = [](const HttpServerRequest& request) {
      return request.header("X-Forwarded-For");
    };
    server->handle("POST", "/relay/v2/pairing/resolve", [this](const HttpServerRequest& request,
                                                                HttpResponder respond) {
      seen.push_back(request);
      if (request.body == R"({"code":"00000000"})") {
        auto busy = HttpServerResponse::json(429, R"({"error":"rate_limited"})");
        busy.headers.emplace_back("Retry-After", "60");
        return respond(std::move(busy));
      }
      respond(HttpServerResponse::json(200, R"({"pairing":"link"})"));
    });
    server->handle("GET", "/later", [this](const HttpServerRequest&, HttpResponder respond) {
      loop.post([respond] { respond(HttpServerResponse::text(200, "answered later")); });
    });
    server->handle("GET", "/fails", [](const HttpServerRequest&, HttpResponder) {
      throw std::runtime_error("the handler's own fault");
    });
    server->handle("GET", "/moved", [](const HttpServerRequest&, HttpResponder respond) {
      respond({.status = 302, .headers = {{"Location", "https://elsewhere.invalid/"}}});
    });
    server->acceptWebSockets("/relay/v2/ws",
                             {.admit = [](const HttpServerRequest& request)
                                  -> std::optional<HttpServerResponse> {
                                if (request.query != "full=1") return std::nullopt;
                                auto full = HttpServerResponse::text(503, "Try again later.");
                                full.headers.emplace_back("Retry-After", "5");
                                return full;
                              },
                              .opened = [](std::shared_ptr<ServerWebSocket>,
                                           const HttpServerRequest&) {}});
    server->listen();
    port = server->boundAddresses().at(0).port;
  }

  ManualEventLoop loop;
  std::shared_ptr<HttpServer> server;
  std::uint16_t port = 0;
  std::vector<HttpServerRequest> seen;
};

std::string request(std::string_view line, std::string_view fields = {}, std::string_view body = {}) {
  std::string text = std::string(line) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  text += fields;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

TEST(HttpServer, RoutesByMethodAndPathAndAnswersStatusHeadersAndBody) {
  test::LogCapture log;
  RoutedServer routed;
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::vector<std::string> present;  // in the response
    std::vector<std::string> absent;
  };
  const std::string resolve = "POST /relay/v2/pairing/resolve";
  const std::string json = "Content-Type: application/json\r\n";
  const Case cases[] = {
      {"resolved", request(resolve, json, R"({"code":"12345678"})"), "HTTP/1.1 200 OK",
       {"Content-Type: application/json", "Cache-Control: no-store", "Content-Length: 18",
        R"({"pairing":"link"})"},
       {}},
      {"too many misses", request(resolve, json, R"({"code":"00000000"})"),
       "HTTP/1.1 429 Too Many Requests",
       {"Retry-After: 60", "Cache-Control: no-store", "rate_limited"},
       {}},
      {"another method", request("GET /relay/v2/pairing/resolve"),
       "HTTP/1.1 405 Method Not Allowed", {"Allow: POST"}, {}},
      {"unknown path", request("GET /relay/v2/pairing"), "HTTP/1.1 404 Not Found", {}, {}},
      {"a query does not change the path", request(resolve + "?x=1", json, R"({"code":"1"})"),
       "HTTP/1.1 200 OK", {}, {}},
      {"answered later", request("GET /later"), "HTTP/1.1 200 OK", {"answered later"}, {}},
      {"a handler's redirect", request("GET /moved"), "HTTP/1.1 500 Internal Server Error", {},
       {"Location", "elsewhere"}},
      {"a handler that throws", request("GET /fails"), "HTTP/1.1 500 Internal Server Error", {}, {}},
      {"body over the cap", request(resolve, json, std::string(1025, 'x')),
       "HTTP/1.1 413 Payload Too Large", {}, {}},
      {"header over the cap", request("GET /later", "X-Padding: " + std::string(2100, 'p') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", {}, {}},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}},
      {"WebSocket path without an upgrade", request("GET /relay/v2/ws"),
       "HTTP/1.1 426 Upgrade Required", {"Upgrade: websocket"}, {}},
      {"upgrade refused by admission", test_peers::upgradeRequest("/relay/v2/ws?full=1"),
       "HTTP/1.1 503 Service Unavailable", {"Retry-After: 5", "Try again later."}, {}},
      {"upgrade on an HTTP path", test_peers::upgradeRequest("/later"), "HTTP/1.1 404 Not Found",
       {}, {}},
  };
  for (const auto& c : cases) {
    const std::string response = test_peers::exchange(routed.loop, routed.port, c.request);
    EXPECT_TRUE(response.starts_with(c.statusLine + "\r\n")) << c.name << ":\n" << response;
    for (const auto& text : c.present) {
      EXPECT_NE(response.find(text), std::string::npos) << c.name << ": " << text;
    }
    for (const auto& text : c.absent) {
      EXPECT_EQ(response.find(text), std::string::npos) << c.name << ": " << text;
    }
    EXPECT_EQ(response.find("Server:"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(routed.loop.runUntil([&] { return routed.server->connectionCount() == 0; }));
  EXPECT_TRUE(log.contains("a handler answered with redirect 302, sent as 500", LogLevel::error));
  EXPECT_TRUE(log.contains("the handler of GET /fails failed: the handler's own fault", LogLevel::error));

  ASSERT_EQ(routed.seen.size(), 3u);
  const HttpServerRequest& first = routed.seen[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/relay/v2/pairing/resolve");
  EXPECT_EQ(first.body, R"({"code":"12345678"})");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.peer.address, "127.0.0.1");
  EXPECT_FALSE(first.peer.ipv6);
  EXPECT_EQ(first.client, "127.0.0.1");
  EXPECT_EQ(routed.seen[2].target, "/relay/v2/pairing/resolve?x=1");
  EXPECT_EQ(routed.seen[2].query, "x=1");
}

TEST(HttpServer, TakesTheClientAddressFromItsHook) {
  RoutedServer routed;
  test_peers::exchange(routed.loop, routed.port,
                       request("POST /relay/v2/pairing/resolve", "X-Forwarded-For: 198.51.100.4\r\n",
                               "{}"));
  ASSERT_EQ(routed.seen.size(), 1u);
  EXPECT_EQ(routed.seen[0].client, "198.51.100.4");
  EXPECT_EQ(routed.seen[0].peer.address, "127.0.0.1");
}

TEST(HttpServer, AnswersRequestsOneAfterAnotherOnAKeptConnection) {
  RoutedServer routed;
  auto client = RawClient::connect("127.0.0.1", routed.port);
  ASSERT_TRUE(client);
  client->send("GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + request("GET /later"));
  ASSERT_TRUE(client->waitForClose(routed.loop));
  const std::string& both = client->received();
  const std::size_t first = both.find("answered later");
  ASSERT_NE(first, std::string::npos) << both;
  EXPECT_NE(both.find("answered later", first + 1), std::string::npos) << both;
}

TEST(HttpServer, AnswersOverTls) {
  CertificateFolder certificates;
  RoutedServer routed(certificates.certificate());
  ThreadedHttpsExchange https(
      routed.loop,
      std::make_unique<BeastHttpsClient>(
          BeastHttpsClient::Options{.trustedCertificates = certificates.files.authority}),
      "server-test");
  const std::string origin = "https://127.0.0.1:" + std::to_string(routed.port);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {{"/relay/v2/pairing/resolve", 200, R"({"pairing":"link"})"},
                        {"/relay/v2/unknown", 404, "Not found\n"}};
  for (const auto& c : cases) {
    std::optional<HttpsResult> result;
    https.send({.method = "POST", .url = origin + c.path, .body = R"({"code":"12345678"})"},
               [&](HttpsResult done) { result = std::move(done); });
    ASSERT_TRUE(routed.loop.runUntil([&] { return result.has_value(); })) << c.path;
    ASSERT_TRUE(result->response) << c.path << ": " << result->failure;
    EXPECT_EQ(result->response->status, c.status) << c.path;
    EXPECT_EQ(result->response->body, c.body) << c.path;
  }
}

TEST(HttpServer, ClosesAConnectionSilentPastTheHandshakeTimeOut) {
  CertificateFolder certificates;
  struct Case {
    const char* name;
    bool tls;
    std::string sent;  // before falling silent
  };
  const Case cases[] = {
      {"TLS, nothing sent", true, ""},
      {"plain, nothing sent", false, ""},
      {"plain, half a request", false, "GET /later HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"plain, half a body", false,
       "POST /relay/v2/pairing/resolve HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"c"},
  };
  for (const auto& c : cases) {
    RoutedServer routed(c.tls ? std::optional(certificates.certificate()) : std::nullopt);
    std::vector<PeerAddress> ended;
    routed.server->connectionEnded = [&](const PeerAddress& peer) { ended.push_back(peer); };
    auto client = RawClient::connect("127.0.0.1", routed.port);
    ASSERT_TRUE(client) << c.name;
    client->send(c.sent);
    ASSERT_TRUE(routed.loop.runUntil([&] { return routed.server->connectionCount() == 1; }))
        << c.name;
    routed.loop.advance(kHandshake - Seconds(0.5));
    EXPECT_FALSE(client->readAvailable()) << c.name << ": closed before its time";
    routed.loop.advance(Seconds(0.5));
    EXPECT_TRUE(client->waitForClose(routed.loop)) << c.name;
    EXPECT_TRUE(client->received().empty()) << c.name;
    ASSERT_TRUE(routed.loop.runUntil([&] { return ended.size() == 1; })) << c.name;
    EXPECT_EQ(ended[0].address, "127.0.0.1") << c.name;
    EXPECT_EQ(routed.server->connectionCount(), 0u) << c.name;
  }
}

TEST(HttpServer, ClosesAConnectionItsAdmissionHookRefuses) {
  RoutedServer routed;
  std::vector<PeerAddress> asked;
  routed.server->admitConnection = [&](const PeerAddress& peer) {
    asked.push_back(peer);
    return asked.size() > 1;
  };
  int ended = 0;
  routed.server->connectionEnded = [&](const PeerAddress&) { ++ended; };

  auto refused = RawClient::connect("127.0.0.1", routed.port);
  ASSERT_TRUE(refused);
  refused->send(request("GET /later"));
  ASSERT_TRUE(refused->waitForClose(routed.loop));
  EXPECT_TRUE(refused->received().empty());
  const std::string admitted = test_peers::exchange(routed.loop, routed.port, request("GET /later"));
  EXPECT_NE(admitted.find("answered later"), std::string::npos);
  ASSERT_TRUE(routed.loop.runUntil([&] { return ended == 1; }));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].address, "127.0.0.1");
  EXPECT_NE(asked[0].port, 0);
  EXPECT_EQ(asked[0].text(), "127.0.0.1:" + std::to_string(asked[0].port));
}

TEST(HttpServer, ListensOnIpv6LoopbackBesideIpv4) {
  ManualEventLoop loop;
  auto server = HttpServer::create(loop, {.listen = {{"127.0.0.1", 0}, {"::1", 0}}});
  std::vector<PeerAddress> peers;
  server->handle("GET", "/peer", [&](const HttpServerRequest& request, HttpResponder respond) {
    peers.push_back(request.peer);
    respond(HttpServerResponse::text(200, request.peer.text()));
  });
  try {
    server->listen();
  } catch (const ListenError& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  const auto bound = server->boundAddresses();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[1].host, "::1");
  for (const auto& address : bound) {
    auto client = RawClient::connect(address.host, address.port);
    ASSERT_TRUE(client) << address.text();
    client->send(request("GET /peer"));
    ASSERT_TRUE(client->waitForClose(loop)) << address.text();
    EXPECT_TRUE(client->received().starts_with("HTTP/1.1 200 OK")) << client->received();
  }
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].address, "127.0.0.1");
  EXPECT_FALSE(peers[0].ipv6);
  EXPECT_EQ(peers[1].address, "::1");
  EXPECT_TRUE(peers[1].ipv6);
  EXPECT_TRUE(peers[1].text().starts_with("[::1]:"));
}

TEST(HttpServer, RefusesAnAddressInUseAndLeavesNothingListening) {
  ManualEventLoop loop;
  auto first = HttpServer::create(loop, {.listen = {{"127.0.0.1", 0}}});
  first->listen();
  const std::uint16_t taken = first->boundAddresses().at(0).port;
  auto second = HttpServer::create(loop, {.listen = {{"127.0.0.1", 0}, {"127.0.0.1", taken}}});
  try {
    second->listen();
    ADD_FAILURE() << "listened on a port in use";
  } catch (const ListenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on 127.0.0.1:" + std::to_string(taken) + ": Address already in use");
  }
  EXPECT_TRUE(second->boundAddresses().empty());
}

TEST(HttpServer, RefusesACertificateThatDoesNotParseOrMatchItsKey) {
  CertificateFolder one;
  CertificateFolder other;
  ManualEventLoop loop;
  struct Case {
    const char* name;
    ServerCertificate certificate;
    TlsIdentityError::Kind kind;
  };
  const auto good = one.certificate();
  const Case cases[] = {
      {"key of another certificate", {good.chainPem, other.certificate().keyPem},
       TlsIdentityError::Kind::mismatch},
      {"no certificate", {"", good.keyPem}, TlsIdentityError::Kind::unreadable},
      {"no key", {good.chainPem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
       TlsIdentityError::Kind::unreadable},
  };
  for (const auto& c : cases) {
    try {
      HttpServer::create(loop, {.listen = {{"127.0.0.1", 0}}, .certificate = c.certificate});
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const TlsIdentityError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
  // A server keeps its certificate when a new one is refused.
  auto server = HttpServer::create(loop, {.listen = {{"127.0.0.1", 0}}, .certificate = good});
  EXPECT_THROW(server->setCertificate(cases[0].certificate), TlsIdentityError);
  EXPECT_THROW(ServerCertificate::fromFiles(one.folder / "missing.pem", one.files.key), FileError);
}

TEST(ListenAddress, ReadsAddressAndPort) {
  struct Case {
    std::string text;
    std::optional<ListenAddress> address;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", ListenAddress{"127.0.0.1", 8443}},
      {"0.0.0.0:443", ListenAddress{"0.0.0.0", 443}},
      {"[::1]:8443", ListenAddress{"::1", 8443}},
      {"[::]:0", ListenAddress{"::", 0}},
      {"::1:8443", std::nullopt},
      {"localhost:8443", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[::1]8443", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListenAddress::parse(c.text), c.address) << c.text;
    if (c.address) {
      EXPECT_EQ(c.address->text(), c.text);
    }
  }
}

TEST(HttpServer, CountsAClientByItsIPv4AddressOrItsIPv6Slash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, prefix] : cases) EXPECT_EQ(sourcePrefix(address), prefix) << address;
}

TEST(HttpServer, TellsWhetherAnAddressIsInsideARange) {
  struct Case {
    const char* range;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.0/25", "192.0.2.127", true},
      {"192.0.2.0/25", "192.0.2.128", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "::1", false},
  };
  for (const auto& c : cases) {
    const auto range = AddressRange::parse(c.range);
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(range->contains(c.address), c.inside) << c.range << " " << c.address;
  }
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "proxy.example", ""}) {
    EXPECT_FALSE(AddressRange::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace hx::net
