#include "core/base/random.h"
#include "core/trust/short_pairing.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/protocol/connection_fault.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_pairing.h"
#include "platform/net/beast_https_client.h"
#include "tests/support/https_test_server.h"

namespace hx {
namespace {

using test::HttpsTestServer;

constexpr double now = 760000000;  // seconds since 2001

// Sets the "HXServiceURL" setting for one test and restores the built-in one.
class ServiceSetting {
 public:
  explicit ServiceSetting(std::optional<std::string> value) {
    ShortPairing::useServiceSetting(std::move(value));
  }
  ~ServiceSetting() { ShortPairing::useServiceSetting(std::nullopt); }
};

std::string pairingLink(const std::string& service, double expiresAt = now + 600) {
  static const auto key = crypto::P256PrivateKey::generate();
  return RelayPairing::make(*Url::parse(service), RelayDevice::make("Studio", key.publicKey()),
                            base64UrlEncode(randomBytes(32)), expiresAt)
      .encoded();
}

// What resolve() throws, as the fault's text or "<kind>" for the other kinds.
std::string failureOf(const std::function<void()>& lookup) {
  try {
    lookup();
  } catch (const ConnectionFault& fault) {
    return fault.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no failure";
}

// Answers every request with one scripted response and keeps the requests.
class ScriptedClient : public net::HttpsClient {
 public:
  std::function<net::HttpsResponse()> answer = [] { return net::HttpsResponse{.status = 404}; };
  std::vector<net::HttpsRequest> requests;

  net::HttpsResponse send(const net::HttpsRequest& request) override {
    requests.push_back(request);
    return answer();
  }
};

TEST(ShortPairingCode, NormalFormOfTypedAndLinkedCodes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"12345678", "12345678"},
      {"1234 5678", "12345678"},
      {"1234-5678", "12345678"},
      {"  12345678\n", "12345678"},
      {"12 34 56 78", "12345678"},
      {"1234\xC2\xA0-5678", "12345678"},             // no-break space
      {"12\xE3\x80\x80" "34\xE2\x80\xA8" "56 78", "12345678"},  // ideographic space, line separator
      {"1234567", std::nullopt},
      {"123456789", std::nullopt},
      {"1234567a", std::nullopt},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97\xEF"
       "\xBC\x98",
       std::nullopt},  // full-width digits
      {"", std::nullopt},
      {"halvix://p/12345678", "12345678"},
      {"tessary://p/12345678", "12345678"},
      {" halvix://p/12345678\n", "12345678"},
      {"halvix://p/1234-5678", std::nullopt},
      {"halvix://p/ 12345678", std::nullopt},
      {"HALVIX://p/12345678", std::nullopt},
      {"halvix://v2/eyJ2ZXJzaW9uIjoyfQ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortPairing::code(c.text), c.code) << c.text;
    EXPECT_EQ(ShortPairing::qrMessage(c.text), c.code) << c.text;
  }
}

TEST(ShortPairingCode, ShortLinkOnlyForACodeInNormalForm) {
  EXPECT_EQ(ShortPairing::link("12345678"), "halvix://p/12345678");
  for (std::string_view text : {"1234-5678", " 12345678", "1234567", "halvix://p/12345678"}) {
    EXPECT_EQ(ShortPairing::link(text), std::nullopt) << text;
  }
}

TEST(ShortPairingService, OnlyAnHttpsAddressWithAHostIsOfficial) {
  struct Case {
    std::optional<std::string> setting;
    bool valid;
  };
  const Case cases[] = {
      {"https://relay.example/base", true}, {"https://relay.example", true},
      {"http://relay.example", false},      {"HTTPS://relay.example", false},
      {"https://", false},                  {"relay.example", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    ServiceSetting setting(c.setting);
    EXPECT_EQ(ShortPairing::service().has_value(), c.valid) << *c.setting;
    EXPECT_EQ(ShortPairing::officialServices().size(), c.valid ? 1u : 0u) << *c.setting;
    EXPECT_EQ(ShortPairing::isOfficialService(*Url::parse("https://relay.example/base")),
              c.valid && c.setting->ends_with("/base"))
        << *c.setting;
  }
  // Without the setting the built-in address decides.
  const auto builtIn = Url::parse(ShortPairing::builtInServiceURL());
  EXPECT_EQ(ShortPairing::service().has_value(),
            builtIn && builtIn->scheme == "https" && builtIn->host && !builtIn->host->empty());
}

TEST(ShortPairingService, MatchesOnSchemeHostPortAndPathOnly) {
  ServiceSetting setting("https://relay.example/base");
  struct Case {
    std::string_view url;
    bool official;
  };
  const Case cases[] = {
      {"https://relay.example/base", true},
      {"https://RELAY.Example/base", true},
      {"https://relay.example/base/", true},
      {"https://relay.example//base//", true},
      {"https://user:pw@relay.example/base?x=1#top", true},
      {"https://relay.example:443/base", false},
      {"http://relay.example/base", false},
      {"https://relay.example/other", false},
      {"https://relay.example/Base", false},
      {"https://relay.example", false},
      {"https://other.example/base", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortPairing::isOfficialService(*Url::parse(c.url)), c.official) << c.url;
  }
  ServiceSetting withPort("https://relay.example:8443");
  EXPECT_TRUE(ShortPairing::isOfficialService(*Url::parse("https://relay.example:8443/")));
  EXPECT_FALSE(ShortPairing::isOfficialService(*Url::parse("https://relay.example/")));
}

TEST(ShortPairingResolve, PostsTheCodeToTheServicesResolvePath) {
  struct Case {
    std::string service;
    std::string address;
  };
  const Case cases[] = {
      {"https://relay.example", "https://relay.example/v2/pairing/resolve"},
      {"https://relay.example/", "https://relay.example/v2/pairing/resolve"},
      {"https://relay.example:8443/base", "https://relay.example:8443/base/v2/pairing/resolve"},
      {"https://relay.example/base/", "https://relay.example/base/v2/pairing/resolve"},
      {"https://[::1]:9/", "https://[::1]:9/v2/pairing/resolve"},
  };
  for (const auto& c : cases) {
    ServiceSetting setting(c.service);
    ScriptedClient client;
    EXPECT_EQ(failureOf([&] { ShortPairing::resolve("12345678", client, now); }),
              "Invalid or expired code.");
    ASSERT_EQ(client.requests.size(), 1u);
    const auto& request = client.requests[0];
    EXPECT_EQ(request.url, c.address);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"code":"12345678"})");
    EXPECT_EQ(request.headers, (decltype(request.headers){{"Content-Type", "application/json"}}));
    EXPECT_EQ(request.timeout, std::chrono::seconds(12));
    EXPECT_EQ(request.maxBodyBytes, 8192u);
  }
}

TEST(ShortPairingResolve, RefusesBeforeAnyRequestWithoutACodeOrAService) {
  ScriptedClient client;
  {
    ServiceSetting setting("https://relay.example");
    EXPECT_EQ(failureOf([&] { ShortPairing::resolve("1234 5678", client, now); }),
              "Invalid message.");
    EXPECT_EQ(failureOf([&] { ShortPairing::resolve("halvix://p/12345678", client, now); }),
              "Invalid message.");
  }
  {
    ServiceSetting setting("http://relay.example");
    EXPECT_EQ(failureOf([&] { ShortPairing::resolve("12345678", client, now); }),
              "Can't connect. Try again.");
  }
  EXPECT_TRUE(client.requests.empty());
}

TEST(ShortPairingResolve, AcceptsOnlyAValidOfficialPairingInAnObjectOfStrings) {
  const std::string service = "https://relay.example/base";
  ServiceSetting setting(service);
  const std::string link = pairingLink(service);
  const std::string otherForm = pairingLink("https://RELAY.example/base/");
  const auto ok = [](std::string body) { return net::HttpsResponse{200, std::move(body), false}; };
  struct Case {
    const char* name;
    net::HttpsResponse response;
    std::string result;  // the link given back or the failure's text
  };
  const Case cases[] = {
      {"the link", ok(R"({"pairing":")" + link + R"(","note":"x"})"), link},
      {"the official relay written differently", ok(R"({"pairing":")" + otherForm + R"("})"),
       otherForm},
      {"body over the limit", {200, R"({"pairing":")" + link + R"("})", true}, "Invalid message."},
      {"not JSON", ok("pairing"), "Invalid message."},
      {"an array", ok(R"([")" + link + R"("])"), "Invalid message."},
      {"a value that is not a string", ok(R"({"pairing":")" + link + R"(","ttl":600})"),
       "Invalid message."},
      {"no pairing", ok(R"({"link":")" + link + R"("})"), "Invalid message."},
      {"pairing of another relay",
       ok(R"({"pairing":")" + pairingLink("https://elsewhere.example/base") + R"("})"),
       "Invalid message."},
      {"expired pairing", ok(R"({"pairing":")" + pairingLink(service, now) + R"("})"),
       "Code expired."},
      {"not a pairing link", ok(R"({"pairing":"halvix://p/12345678"})"), "Invalid message."},
  };
  for (const auto& c : cases) {
    ScriptedClient client;
    client.answer = [&] { return c.response; };
    std::string result;
    const std::string failure =
        failureOf([&] { result = ShortPairing::resolve("12345678", client, now); });
    EXPECT_EQ(failure == "no failure" ? result : failure, c.result) << c.name;
  }
}

TEST(ShortPairingResolve, MapsEveryAnswerOfARealServer) {
  HttpsTestServer server;
  net::BeastHttpsClient client({.trustedCertificates = server.caFile()});
  const std::string pairingService = server.origin() + "/file-pairing";
  const std::string link = pairingLink(pairingService);
  server.setFile("pairing", R"({"pairing":")" + link + R"("})");
  server.setFile("foreign", R"({"pairing":")" + pairingLink("https://relay.example") + R"("})");

  struct Case {
    std::string path;
    std::string result;
  };
  const Case cases[] = {
      {"/file-pairing", link},
      {"/file-foreign", "Invalid message."},
      {"/bytes-8193", "Invalid message."},
      {"/status-302", "Invalid or expired code."},
      {"/status-307", "Invalid or expired code."},
      {"/status-400", "Invalid or expired code."},
      {"/status-404", "Invalid or expired code."},
      {"/status-410", "Invalid or expired code."},
      {"/status-429", "Too many attempts. Try again later."},
      {"/status-500", "Can't connect. Try again."},
      {"/status-503", "Can't connect. Try again."},
  };
  for (const auto& c : cases) {
    ServiceSetting setting(server.origin() + c.path);
    std::string result;
    const std::string failure =
        failureOf([&] { result = ShortPairing::resolve("12345678", client, now); });
    EXPECT_EQ(failure == "no failure" ? result : failure, c.result) << c.path;
  }
}

TEST(ShortPairingResolve, AnUntrustedOrSilentOrAbsentServerCannotBeReached) {
  HttpsTestServer stranger(HttpsTestServer::Certificate::unknownAuthority);
  HttpsTestServer server;
  net::BeastHttpsClient client({.trustedCertificates = server.caFile()});

  // The lookup asks for 12 s; the silent server is given a shorter wait.
  struct ShortWait : net::HttpsClient {
    net::HttpsClient& inner;
    explicit ShortWait(net::HttpsClient& c) : inner(c) {}
    net::HttpsResponse send(const net::HttpsRequest& request) override {
      EXPECT_EQ(request.timeout, std::chrono::seconds(12));
      auto shorter = request;
      shorter.timeout = std::chrono::milliseconds(300);
      return inner.send(shorter);
    }
  } shortWait(client);

  std::string absent;
  {
    HttpsTestServer gone;
    absent = gone.origin();
  }
  for (const std::string& service :
       {stranger.origin() + "/file-pairing", server.origin() + "/silent", absent}) {
    ServiceSetting setting(service);
    EXPECT_EQ(failureOf([&] { ShortPairing::resolve("12345678", shortWait, now); }),
              "Can't connect. Try again.")
        << service;
  }
}

}  // namespace
}  // namespace hx
