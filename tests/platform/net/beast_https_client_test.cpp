#include "platform/net/beast_https_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/codec/json_codec.h"
#include "tests/support/https_test_server.h"

namespace hx::net {
namespace {

using hx::test::HttpsTestServer;

BeastHttpsClient trusting(const HttpsTestServer& server) {
  return BeastHttpsClient({.trustedCertificates = server.caFile()});
}

HttpsRequest get(std::string url, std::size_t maxBodyBytes = 65536) {
  return HttpsRequest{.url = std::move(url), .maxBodyBytes = maxBodyBytes};
}

TEST(BeastHttpsClient, SendsMethodTargetHeadersAndBody) {
  HttpsTestServer server;
  auto client = trusting(server);
  // Both an IP address and a host name are checked against the certificate.
  for (const std::string& origin :
       {server.origin(), "https://localhost:" + std::to_string(server.port())}) {
    const auto response = client.send({.method = "POST",
                                       .url = origin + "/echo/v2/x?y=1#fragment",
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = R"({"code":"12345678"})"});
    EXPECT_EQ(response.status, 200) << origin;
    EXPECT_FALSE(response.bodyOverLimit);
    const auto echo = nlohmann::json::parse(response.body);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["url"], "/echo/v2/x?y=1");
    EXPECT_EQ(echo["contentType"], "application/json");
    EXPECT_EQ(echo["body"], R"({"code":"12345678"})");
  }
}

TEST(BeastHttpsClient, GivesEveryStatusAndNeverFollowsRedirects) {
  HttpsTestServer server;
  auto client = trusting(server);
  for (int status : {302, 307, 404, 429, 500, 503}) {
    const auto response = client.send(get(server.origin() + "/status-" + std::to_string(status)));
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, "status " + std::to_string(status));
  }
}

TEST(BeastHttpsClient, StopsReadingOnceTheBodyPassesTheLimit) {
  HttpsTestServer server;
  auto client = trusting(server);
  struct Case {
    std::string path;
    bool over;
  };
  const Case cases[] = {
      {"/bytes-8192", false},  {"/bytes-8193", true},     {"/chunked-8192", false},
      {"/chunked-8193", true}, {"/bytes-20000000", true}, {"/bytes-0", false},
  };
  for (const auto& c : cases) {
    const auto response = client.send(get(server.origin() + c.path, 8192));
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.bodyOverLimit, c.over) << c.path;
    EXPECT_LE(response.body.size(), 8192u) << c.path;
    if (!c.over) {
      EXPECT_EQ(response.body.size(), std::stoul(c.path.substr(c.path.find('-') + 1)));
    }
  }
}

TEST(BeastHttpsClient, RefusesPeersWhoseCertificateDoesNotCheckOut) {
  HttpsTestServer unknownAuthority(HttpsTestServer::Certificate::unknownAuthority);
  HttpsTestServer otherName(HttpsTestServer::Certificate::otherName);
  HttpsTestServer loopback;
  struct Case {
    const char* name;
    BeastHttpsClient client;
    std::string url;
  };
  Case cases[] = {
      {"authority not trusted", trusting(unknownAuthority), unknownAuthority.origin() + "/echo"},
      {"certificate for another name", trusting(otherName), otherName.origin() + "/echo"},
      {"test authority unknown to the system store", BeastHttpsClient(),
       loopback.origin() + "/echo"},
  };
  for (auto& c : cases) {
    try {
      c.client.send(get(c.url));
      ADD_FAILURE() << c.name << ": the exchange went through";
    } catch (const HttpsTransportError& e) {
      EXPECT_NE(std::string(e.what()).find("TLS handshake failed"), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(BeastHttpsClient, TimesOutASilentServer) {
  HttpsTestServer server;
  auto client = trusting(server);
  auto request = get(server.origin() + "/silent");
  request.timeout = std::chrono::milliseconds(300);
  try {
    client.send(request);
    ADD_FAILURE() << "a silent server answered";
  } catch (const HttpsTransportError& e) {
    EXPECT_STREQ(e.what(), "HTTPS request timed out");
  }
}

TEST(BeastHttpsClient, RefusesAddressesItCannotUse) {
  HttpsTestServer server;
  auto client = trusting(server);
  const std::string port = std::to_string(server.port());
  const std::string bad[] = {
      "http://127.0.0.1:" + port + "/echo",
      "https://user:secret@127.0.0.1:" + port + "/echo",
      "https://127.0.0.1:0/echo",
      "https://127.0.0.1:70000/echo",
      "https://127.0.0.1:/echo",
      "https:///echo",
      "https://[::1/echo",
  };
  for (const auto& url : bad) EXPECT_THROW(client.send(get(url)), HttpsTransportError) << url;

  // Nothing listens on the port of a server that has gone.
  std::string gone;
  {
    HttpsTestServer stopped;
    gone = stopped.origin() + "/echo";
  }
  EXPECT_THROW(client.send(get(gone)), HttpsTransportError);
}

}  // namespace
}  // namespace hx::net
