#include "core/trust/short_pairing.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/random.h"
#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "core/trust/crypto.h"
#include "core/trust/relay_pairing.h"
#include "platform/net/beast_https_client.h"
#include "tests/support/blocking_https_exchange.h"
#include "tests/support/https_test_server.h"

namespace hx {
namespace {

using test::HttpsTestServer;

constexpr WallTime now = WallTime::fromReferenceSeconds(760000000);

std::string pairingLink(const std::string& service,
                        WallTime expiresAt = now + std::chrono::minutes(10)) {
  static const auto key = crypto::P256PrivateKey::generate();
  return RelayPairing::make(*Url::parse(service), RelayDevice::make("Studio", key.publicKey()),
                            base64UrlEncode(randomBytes(32)), expiresAt)
      .encoded();
}

// The link, or the failure's text.
std::string text(const ShortPairing::Resolution& result) {
  return std::visit(
      [](const auto& r) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::string>) {
          return r;
        } else {
          return r.what();
        }
      },
      result);
}

// What a lookup of `code` against the official service `setting` came to:
// the link, or the fault's text. The exchanges here answer before send()
// returns, so the lookup has ended when resolve() does.
std::string resolved(net::HttpsExchange& exchange, const std::string& setting,
                     std::string_view code = "12345678") {
  std::optional<ShortPairing::Resolution> result;
  ShortPairing::resolve(code, ShortPairing::officialServices(setting), exchange, now,
                        [&](ShortPairing::Resolution r) {
                          EXPECT_FALSE(result) << "done ran twice";
                          result = std::move(r);
                        });
  if (!result) return "no answer";
  return text(*result);
}

// Answers every request with one scripted response and keeps the requests.
class ScriptedExchange : public net::HttpsExchange {
 public:
  std::function<net::HttpsResponse()> answer = [] { return net::HttpsResponse{.status = 404}; };
  std::vector<net::HttpsRequest> requests;

  void send(const net::HttpsRequest& request, Completion done) override {
    requests.push_back(request);
    done({answer(), {}});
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
      {"1234\xC2\xA0-5678", "12345678"},  // no-break space
      {"12\xE3\x80\x80"
       "34\xE2\x80\xA8"
       "56 78",
       "12345678"},  // ideographic space, line separator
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
      {"https://relay.example/base", true},
      {"https://relay.example", true},
      {"http://relay.example", false},
      {"HTTPS://relay.example", false},
      {"https://", false},
      {"relay.example", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortPairing::service(c.setting).has_value(), c.valid) << *c.setting;
    const auto official = ShortPairing::officialServices(c.setting);
    EXPECT_EQ(official.size(), c.valid ? 1u : 0u) << *c.setting;
    EXPECT_EQ(ShortPairing::isOfficialService(*Url::parse("https://relay.example/base"), official),
              c.valid && c.setting->ends_with("/base"))
        << *c.setting;
  }
  // Without the setting the built-in address decides.
  const auto builtIn = Url::parse(ShortPairing::builtInServiceURL());
  EXPECT_EQ(ShortPairing::service(std::nullopt).has_value(),
            builtIn && builtIn->scheme == "https" && builtIn->host && !builtIn->host->empty());
}

TEST(ShortPairingService, MatchesOnSchemeHostPortAndPathOnly) {
  const auto official = ShortPairing::officialServices("https://relay.example/base");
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
    EXPECT_EQ(ShortPairing::isOfficialService(*Url::parse(c.url), official), c.official) << c.url;
  }
  const auto withPort = ShortPairing::officialServices("https://relay.example:8443");
  EXPECT_TRUE(
      ShortPairing::isOfficialService(*Url::parse("https://relay.example:8443/"), withPort));
  EXPECT_FALSE(ShortPairing::isOfficialService(*Url::parse("https://relay.example/"), withPort));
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
    ScriptedExchange exchange;
    EXPECT_EQ(resolved(exchange, c.service), "Invalid or expired code.");
    ASSERT_EQ(exchange.requests.size(), 1u);
    const auto& request = exchange.requests[0];
    EXPECT_EQ(request.url, c.address);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"code":"12345678"})");
    EXPECT_EQ(request.headers, (decltype(request.headers){{"Content-Type", "application/json"}}));
    EXPECT_EQ(request.timeout, std::chrono::seconds(12));
    EXPECT_EQ(request.maxBodyBytes, 8192u);
  }
}

TEST(ShortPairingResolve, RefusesBeforeAnyRequestWithoutACodeOrAService) {
  ScriptedExchange exchange;
  EXPECT_EQ(resolved(exchange, "https://relay.example", "1234 5678"), "Invalid message.");
  EXPECT_EQ(resolved(exchange, "https://relay.example", "halvix://p/12345678"), "Invalid message.");
  EXPECT_EQ(resolved(exchange, "http://relay.example"), "Can't connect. Try again.");
  EXPECT_TRUE(exchange.requests.empty());
}

TEST(ShortPairingResolve, AcceptsOnlyAValidOfficialPairingInAnObjectOfStrings) {
  const std::string service = "https://relay.example/base";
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
    ScriptedExchange exchange;
    exchange.answer = [&] { return c.response; };
    EXPECT_EQ(resolved(exchange, service), c.result) << c.name;
  }
}

// With several official services each gets one attempt in turn: a miss at one
// and silence at the next still says the code is unknown.
TEST(ShortPairingResolve, AsksEachServiceInTurnUntilOneKnowsTheCode) {
  const std::vector<Url> official = {*Url::parse("https://one.example"),
                                     *Url::parse("https://two.example")};
  const std::string link = pairingLink("https://two.example");
  const net::HttpsResult miss{net::HttpsResponse{.status = 404}, {}};
  const net::HttpsResult down{std::nullopt, "refused"};
  const net::HttpsResult found{net::HttpsResponse{200, R"({"pairing":")" + link + R"("})", false},
                               {}};
  struct Case {
    net::HttpsResult first;
    net::HttpsResult second;
    std::string result;
  };
  const Case cases[] = {
      {down, found, link},
      {miss, found, link},
      {miss, down, "Invalid or expired code."},
      {down, miss, "Invalid or expired code."},
      {down, down, "Can't connect. Try again."},
  };
  for (const auto& c : cases) {
    struct TwoServices : net::HttpsExchange {
      const Case& c;
      std::vector<std::string> asked;
      explicit TwoServices(const Case& c) : c(c) {}
      void send(const net::HttpsRequest& request, Completion done) override {
        asked.push_back(request.url);
        done(asked.size() == 1 ? c.first : c.second);
      }
    } exchange(c);
    std::optional<ShortPairing::Resolution> result;
    ShortPairing::resolve("12345678", official, exchange, now,
                          [&](ShortPairing::Resolution r) { result = std::move(r); });
    ASSERT_TRUE(result);
    EXPECT_EQ(text(*result), c.result);
    EXPECT_EQ(exchange.asked, (std::vector<std::string>{"https://one.example/v2/pairing/resolve",
                                                        "https://two.example/v2/pairing/resolve"}));
  }
}

TEST(ShortPairingResolve, MapsEveryAnswerOfARealServer) {
  HttpsTestServer server;
  net::BeastHttpsClient client({.trustedCertificates = server.caFile()});
  test::BlockingHttpsExchange exchange(client);
  const std::string pairingService = server.origin() + "/file-pairing";
  const std::string link = pairingLink(pairingService);
  server.setFile("pairing", R"({"pairing":")" + link + R"("})");
  server.setFile("foreign", R"({"pairing":")" + pairingLink("https://relay.example") + R"("})");
  // A link whose body is no invitation: the JSON decoder's own error.
  const std::string notAnInvitation = R"({"version":2})";
  server.setFile("no-invitation",
                 R"({"pairing":"halvix://v2/)" + base64UrlEncode(bytesOf(notAnInvitation)) + R"("})");
  std::string decoderText;
  try {
    decodeJson<RelayPairing>(notAnInvitation);
  } catch (const DecodeError& error) {
    decoderText = error.what();
  }
  ASSERT_FALSE(decoderText.empty());

  struct Case {
    std::string path;
    std::string result;
  };
  const Case cases[] = {
      {"/file-pairing", link},
      {"/file-foreign", "Invalid message."},
      {"/file-no-invitation", decoderText},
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
    EXPECT_EQ(resolved(exchange, server.origin() + c.path), c.result) << c.path;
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
  test::BlockingHttpsExchange exchange(shortWait);

  std::string absent;
  {
    HttpsTestServer gone;
    absent = gone.origin();
  }
  for (const std::string& service :
       {stranger.origin() + "/file-pairing", server.origin() + "/silent", absent}) {
    EXPECT_EQ(resolved(exchange, service), "Can't connect. Try again.") << service;
  }
}

}  // namespace
}  // namespace hx
