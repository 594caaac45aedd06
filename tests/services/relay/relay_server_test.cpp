// The relay's server on real sockets (127.0.0.1, a virtual clock): whose
// address a request behind a reverse proxy counts as, and the certificate
// read again on a reload.
#include "services/relay/relay_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/codec/json_codec.h"
#include "platform/net/local_authority.h"
#include "platform/net/websocket.h"
#include "platform/runtime/manual_event_loop.h"
#include "services/relay/memory_relay_store.h"
#include "tests/platform/net/server_test_peers.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"

namespace hx::relay {
namespace {

namespace fs = std::filesystem;

// A look-up of a code nobody holds with `forwarded` as its X-Forwarded-For
// (none when empty): the status.
int missWith(EventLoop& loop, std::uint16_t port, const std::string& forwarded) {
  const std::string body = R"({"code":"00000000"})";
  const std::string answer = net::test_peers::exchange(
      loop, port,
      "POST /v2/pairing/resolve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n" + (forwarded.empty() ? "" : "X-Forwarded-For: " + forwarded + "\r\n") + "Connection: close\r\n\r\n" +
          body);
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST(RelayServerTest, BehindATrustedProxyTheForwardedClientIsTheOneCounted) {
  struct Case {
    const char* name;
    bool behindProxy;
    std::vector<std::string> trusted;  // empty: the default
    std::string misses;                // X-Forwarded-For of the three misses
    std::string next;                  // and of the look-up after them
    int status;
  };
  const Case cases[] = {
      {"another client behind the proxy has its own count", true, {}, "198.51.100.1", "198.51.100.2", 404},
      {"the same client behind the proxy is held back", true, {}, "198.51.100.1", "198.51.100.1", 429},
      {"without --plain-behind-proxy the field is ignored", false, {}, "198.51.100.1", "198.51.100.2", 429},
      {"a peer that is no trusted proxy is counted itself", true, {"10.0.0.0/8"}, "198.51.100.1", "198.51.100.2", 429},
      {"what the client wrote before the proxy's hop proves nothing", true, {}, "203.0.113.9, 198.51.100.1",
       "203.0.113.10, 198.51.100.1", 429},
      {"hops of trusted proxies are passed over", true, {"127.0.0.1", "10.0.0.0/8"}, "198.51.100.1, 10.1.1.1",
       "198.51.100.1, 10.2.2.2", 429},
      {"an IPv6 client is counted by its /64", true, {}, "2001:db8:1:2::1", "2001:db8:1:2::2", 429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualEventLoop loop;
    MemoryRelayStore store;
    ServeOptions options;
    options.listen = {{"127.0.0.1", 0}};
    options.publicURL = "https://relay.example.test";
    options.plainHTTP = true;
    options.behindProxy = c.behindProxy;
    if (c.behindProxy) {
      for (const std::string& text : c.trusted.empty() ? std::vector<std::string>{"127.0.0.1", "::1"} : c.trusted) {
        options.trustedProxies.push_back(*net::AddressRange::parse(text));
      }
    }
    options.limits.resolveMissesPerAddress = 3;
    RelayServer server(loop, store, options);
    server.listen();
    const std::uint16_t port = server.boundAddresses().at(0).port;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(missWith(loop, port, c.misses), 404);
    EXPECT_EQ(missWith(loop, port, c.next), c.status);
    server.stop();
  }
}

class RelayCertificateReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "trusted");
    fs::create_directories(dir.path() / "stranger");
    trusted = hx::test::makeTestCertificates(dir.path() / "trusted", hx::test::TestCertificate::loopback);
    stranger = hx::test::makeTestCertificates(dir.path() / "stranger", hx::test::TestCertificate::unknownAuthority);
    use(trusted);
    connector = net::makeWebSocketConnector(loop, {.trustedCertificates = trusted.authority});
    ServeOptions options;
    options.listen = {{"127.0.0.1", 0}};
    options.certificate = dir.path() / "fullchain.pem";
    options.key = dir.path() / "privkey.pem";
    server.emplace(loop, store, options);
    server->listen();
    url = "wss://127.0.0.1:" + std::to_string(server->boundAddresses().at(0).port) + "/v2/ws";
  }
  void TearDown() override {
    server->stop();
    loop.runUntil([&] { return server->connectionCount() == 0; }, Seconds(5));
  }

  // The served files now hold these, as an ACME client's renewal leaves them.
  void use(const hx::test::TestCertificateFiles& files) {
    fs::copy_file(files.certificate, dir.path() / "fullchain.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(files.key, dir.path() / "privkey.pem", fs::copy_options::overwrite_existing);
  }

  struct Attempt {
    std::shared_ptr<net::WebSocket> socket;
    bool challenged = false;
    bool closed = false;
  };
  // A device trusting the test authority connects: it is challenged once
  // the relay's certificate passed its check.
  std::unique_ptr<Attempt> connect() {
    auto attempt = std::make_unique<Attempt>();
    Attempt* a = attempt.get();
    attempt->socket = connector->connect(url);
    attempt->socket->onMessage = [a](Bytes, bool) { a->challenged = true; };
    attempt->socket->onClose = [a](const std::string&) { a->closed = true; };
    loop.runUntil([a] { return a->challenged || a->closed; }, Seconds(10));
    return attempt;
  }

  hx::test::TempFolder dir;
  hx::test::TestCertificateFiles trusted, stranger;
  ManualEventLoop loop;
  MemoryRelayStore store;
  std::unique_ptr<net::WebSocketConnector> connector;
  std::optional<RelayServer> server;
  std::string url;
};

TEST_F(RelayCertificateReloadTest, NewConnectionsTakeTheNewCertificateAndOpenOnesKeepTheirs) {
  const auto open = connect();
  ASSERT_TRUE(open->challenged);

  // A file half written, or a key that is no key: the one in use stays.
  {
    hx::test::LogCapture log;
    std::ofstream(dir.path() / "privkey.pem") << "not a key\n";
    EXPECT_FALSE(server->reloadCertificate());
    EXPECT_TRUE(log.contains("kept the certificate in use"));
  }
  EXPECT_TRUE(connect()->challenged);

  use(stranger);
  EXPECT_TRUE(server->reloadCertificate());
  const auto refused = connect();
  EXPECT_TRUE(refused->closed) << "a new connection meets the new certificate, which this device does not trust";
  EXPECT_FALSE(refused->challenged);
  loop.runUntilIdle();
  EXPECT_FALSE(open->closed) << "the open connection keeps its own";

  use(trusted);
  EXPECT_TRUE(server->reloadCertificate());
  EXPECT_TRUE(connect()->challenged);
}

// A relay on a local network with the certificates local-cert makes: a
// device that trusts the small authority reaches it at the address the
// certificate names, and at no other.
TEST(RelayLocalCertificateTest, ADeviceTrustingTheLocalAuthorityReachesTheRelayAtItsAddressOnly) {
  struct Case {
    const char* ip;
    bool reached;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.0.0.2", false}}) {
    SCOPED_TRACE(c.ip);
    hx::test::TempFolder dir;
    const net::LocalCertificates made = net::makeLocalCertificates("relay.home.arpa", c.ip, WallTime::now());
    EXPECT_TRUE(made.chainPem.ends_with(made.authorityPem)) << "the chain ends with the authority";
    std::ofstream(dir.path() / "ca.pem") << made.authorityPem;
    std::ofstream(dir.path() / "relay.pem") << made.chainPem;
    std::ofstream(dir.path() / "relay.key") << made.keyPem;

    ManualEventLoop loop;
    MemoryRelayStore store;
    ServeOptions options;
    options.listen = {{"127.0.0.1", 0}};
    options.certificate = dir.path() / "relay.pem";
    options.key = dir.path() / "relay.key";
    RelayServer server(loop, store, options);
    server.listen();
    auto connector = net::makeWebSocketConnector(loop, {.trustedCertificates = dir.path() / "ca.pem"});
    bool challenged = false, closed = false;
    auto socket = connector->connect("wss://127.0.0.1:" + std::to_string(server.boundAddresses().at(0).port) + "/v2/ws");
    socket->onMessage = [&](Bytes, bool) { challenged = true; };
    socket->onClose = [&](const std::string&) { closed = true; };
    loop.runUntil([&] { return challenged || closed; }, Seconds(10));
    EXPECT_EQ(challenged, c.reached);
    socket.reset();
    server.stop();
    loop.runUntil([&] { return server.connectionCount() == 0; }, Seconds(5));
  }
}

TEST(RelayLocalCertificateTest, ANameOrAddressThatCannotBeCertifiedIsRefusedWithWhatToWrite) {
  const std::pair<const char*, const char*> cases[] = {
      {"relay home", "192.168.1.20"}, {"", "192.168.1.20"}, {"relay..home", "192.168.1.20"},
      {"relay.home.arpa", "300.1.1.1"}, {"relay.home.arpa", "relay.home.arpa"},
  };
  for (const auto& [name, ip] : cases) {
    try {
      net::makeLocalCertificates(name, ip, WallTime::now());
      ADD_FAILURE() << name << " " << ip << " was certified";
    } catch (const net::LocalAuthorityError& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.find("write it as") != std::string::npos || what.find("use letters") != std::string::npos) << what;
    }
  }
  EXPECT_NO_THROW(net::makeLocalCertificates("relay", "fd00::20", WallTime::now()));
}

}  // namespace
}  // namespace hx::relay
