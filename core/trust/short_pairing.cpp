#include "core/trust/short_pairing.h"

#include <algorithm>
#include <mutex>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "core/protocol/connection_fault.h"
#include "core/trust/relay_pairing.h"

#ifndef HX_SERVICE_URL
#define HX_SERVICE_URL ""
#endif

namespace hx::ShortPairing {
namespace {

constexpr std::string_view cannotConnect = "Can't connect. Try again.";
constexpr std::string_view unknownCode = "Invalid or expired code.";
constexpr std::string_view tooManyAttempts = "Too many attempts. Try again later.";

struct Setting {
  std::mutex lock;
  std::optional<std::string> value;
};

Setting& setting() {
  static Setting instance;
  return instance;
}

std::optional<int> portOf(const Url& url) {
  if (!url.port || url.port->empty()) return std::nullopt;
  return std::stoi(*url.port);
}

std::string lowercasedAscii(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

std::string_view withoutOuterSlashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

bool sameService(const Url& a, const Url& b) {
  const bool sameHost = a.host.has_value() == b.host.has_value() &&
                        (!a.host || lowercasedAscii(*a.host) == lowercasedAscii(*b.host));
  return a.scheme == b.scheme && sameHost && portOf(a) == portOf(b) &&
         withoutOuterSlashes(a.decodedPath()) == withoutOuterSlashes(b.decodedPath());
}

// The service address with one more path component, as a URL joins it.
std::string lookupAddress(const Url& service) {
  std::string address = service.scheme + "://";
  const std::string& host = service.host.value_or("");
  address += host.find(':') == std::string::npos ? host : "[" + host + "]";
  if (service.port) address += ":" + *service.port;
  address += service.path.empty() ? "/" : service.path;
  if (!address.ends_with('/')) address += '/';
  address += resolvePath;
  if (service.query) address += "?" + *service.query;
  return address;
}

enum class Outcome { link, miss, unreachable };

struct Attempt {
  Outcome outcome;
  std::string link;
};

// The answer's body: a JSON object of strings with "pairing".
std::string pairingOf(const std::string& body) {
  Json answer;
  try {
    answer = parseJson(body);
  } catch (const std::exception&) {
    throw ConnectionFault::invalidMessage();
  }
  if (!answer.is_object()) throw ConnectionFault::invalidMessage();
  for (const auto& [key, value] : answer.items()) {
    if (!value.is_string()) throw ConnectionFault::invalidMessage();
  }
  const auto pairing = answer.find("pairing");
  if (pairing == answer.end()) throw ConnectionFault::invalidMessage();
  return pairing->get<std::string>();
}

Attempt attempt(const Url& service, std::string_view code, net::HttpsClient& client, double now) {
  const net::HttpsRequest request{
      .method = "POST",
      .url = lookupAddress(service),
      .headers = {{"Content-Type", "application/json"}},
      .body = dumpJson(Json{{"code", std::string(code)}}),
      .timeout = lookupTimeout,
      .maxBodyBytes = maxAnswerBytes,
  };
  net::HttpsResponse response;
  try {
    response = client.send(request);
  } catch (const net::HttpsTransportError&) {
    return {Outcome::unreachable, {}};
  }
  if (response.status == 429) throw ConnectionFault::unavailable(std::string(tooManyAttempts));
  if (response.status == 200) {
    if (response.bodyOverLimit) throw ConnectionFault::invalidMessage();
    std::string link = pairingOf(response.body);
    const RelayPairing pairing = RelayPairing::decode(link, now);
    if (!isOfficialService(pairing.service)) throw ConnectionFault::invalidMessage();
    return {Outcome::link, std::move(link)};
  }
  return {response.status < 500 ? Outcome::miss : Outcome::unreachable, {}};
}

}  // namespace

std::string_view builtInServiceURL() { return HX_SERVICE_URL; }

void useServiceSetting(std::optional<std::string> value) {
  std::lock_guard guard(setting().lock);
  setting().value = std::move(value);
}

std::optional<Url> service() {
  std::string text;
  {
    std::lock_guard guard(setting().lock);
    text = setting().value.value_or(std::string(builtInServiceURL()));
  }
  auto url = Url::parse(text);
  if (!url || url->scheme != "https" || !url->host || url->host->empty()) return std::nullopt;
  return url;
}

std::vector<Url> officialServices() {
  if (auto url = service()) return {std::move(*url)};
  return {};
}

bool isOfficialService(const Url& url) {
  return std::ranges::any_of(officialServices(),
                             [&](const Url& official) { return sameService(url, official); });
}

std::optional<std::string> code(std::string_view text) {
  text = unicode::trimWhitespaceAndNewlines(text);
  std::string candidate;
  if (text.starts_with(linkPrefix)) {
    candidate = text.substr(linkPrefix.size());
  } else if (text.starts_with(legacyLinkPrefix)) {
    candidate = text.substr(legacyLinkPrefix.size());
  } else {
    candidate = unicode::withoutWhitespaceAndNewlines(text);
    std::erase(candidate, '-');
  }
  const bool digits = std::ranges::all_of(candidate, [](char c) { return c >= '0' && c <= '9'; });
  if (candidate.size() != codeLength || !digits) return std::nullopt;
  return candidate;
}

std::optional<std::string> qrMessage(std::string_view text) { return code(text); }

std::optional<std::string> link(std::string_view text) {
  if (code(text) != text) return std::nullopt;
  return std::string(linkPrefix) + std::string(text);
}

std::string resolve(std::string_view code, net::HttpsClient& client, double now) {
  if (ShortPairing::code(code) != code) throw ConnectionFault::invalidMessage();
  const auto services = officialServices();
  if (services.empty()) throw ConnectionFault::unavailable(std::string(cannotConnect));
  bool missed = false;
  for (std::size_t i = 0; i < services.size(); ++i) {
    const bool last = i + 1 == services.size();
    Attempt result = attempt(services[i], code, client, now);
    switch (result.outcome) {
      case Outcome::link:
        return std::move(result.link);
      case Outcome::miss:
        if (last) throw ConnectionFault::unavailable(std::string(unknownCode));
        missed = true;
        break;
      case Outcome::unreachable:
        if (last) {
          throw ConnectionFault::unavailable(std::string(missed ? unknownCode : cannotConnect));
        }
        break;
    }
  }
  throw ConnectionFault::unavailable(std::string(cannotConnect));  // not reached: the last attempt ends the loop
}

}  // namespace hx::ShortPairing
