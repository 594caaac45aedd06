#include "core/trust/short_pairing.h"

#include <algorithm>
#include <memory>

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

net::HttpsRequest lookupRequest(const Url& service, std::string_view code) {
  return {
      .method = "POST",
      .url = lookupAddress(service),
      .headers = {{"Content-Type", "application/json"}},
      .body = dumpJson(Json{{"code", std::string(code)}}),
      .timeout = lookupTimeout,
      .maxBodyBytes = maxAnswerBytes,
  };
}

// The answer's body: a JSON object of strings with "pairing".
std::string pairingOf(const std::string& body) {
  const Json answer = readingInput([&] { return parseJson(body); });
  if (!answer.is_object()) throw ConnectionFault::invalidMessage();
  for (const auto& [key, value] : answer.items()) {
    if (!value.is_string()) throw ConnectionFault::invalidMessage();
  }
  const auto pairing = answer.find("pairing");
  if (pairing == answer.end()) throw ConnectionFault::invalidMessage();
  return pairing->get<std::string>();
}

enum class Outcome { link, miss, unreachable };

// One lookup, kept alive by the exchange it waits for.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(std::string code, std::vector<Url> official, net::HttpsExchange& exchange, WallTime now,
         std::function<void(Resolution)> done)
      : code_(std::move(code)),
        official_(std::move(official)),
        exchange_(exchange),
        now_(now),
        done_(std::move(done)) {}

  void askNext() {
    exchange_.send(
        lookupRequest(official_[next_], code_),
        [self = shared_from_this()](net::HttpsResult result) { self->answered(result); });
  }

 private:
  void answered(const net::HttpsResult& result) {
    Outcome outcome = Outcome::unreachable;
    std::string link;
    try {
      outcome = interpret(result, link);
    } catch (const ConnectionFault& fault) {
      return done_(fault);
    } catch (const DecodeError& error) {
      return done_(error);
    }
    const bool last = ++next_ == official_.size();
    switch (outcome) {
      case Outcome::link:
        return done_(std::move(link));
      case Outcome::miss:
        if (last) return done_(ConnectionFault::unavailable(std::string(unknownCode)));
        missed_ = true;
        break;
      case Outcome::unreachable:
        if (last) {
          return done_(
              ConnectionFault::unavailable(std::string(missed_ ? unknownCode : cannotConnect)));
        }
        break;
    }
    askNext();
  }

  Outcome interpret(const net::HttpsResult& result, std::string& link) const {
    if (!result.response) return Outcome::unreachable;
    const net::HttpsResponse& response = *result.response;
    if (response.status == 429) throw ConnectionFault::unavailable(std::string(tooManyAttempts));
    if (response.status != 200) return response.status < 500 ? Outcome::miss : Outcome::unreachable;
    if (response.bodyOverLimit) throw ConnectionFault::invalidMessage();
    link = pairingOf(response.body);
    const RelayPairing pairing = RelayPairing::decode(link, now_);
    if (!isOfficialService(pairing.service, official_)) throw ConnectionFault::invalidMessage();
    return Outcome::link;
  }

  std::string code_;
  std::vector<Url> official_;
  net::HttpsExchange& exchange_;
  WallTime now_;
  std::function<void(Resolution)> done_;
  std::size_t next_ = 0;
  bool missed_ = false;
};

}  // namespace

std::string_view builtInServiceURL() { return HX_SERVICE_URL; }

std::optional<Url> service(const std::optional<std::string>& setting) {
  auto url = Url::parse(setting.value_or(std::string(builtInServiceURL())));
  if (!url || url->scheme != "https" || !url->host || url->host->empty()) return std::nullopt;
  return url;
}

std::vector<Url> officialServices(const std::optional<std::string>& setting) {
  if (auto url = service(setting)) return {std::move(*url)};
  return {};
}

bool isOfficialService(const Url& url, std::span<const Url> official) {
  return std::ranges::any_of(official, [&](const Url& o) { return sameService(url, o); });
}

std::optional<std::string> code(std::string_view text) {
  text = Unicode::trimWhitespaceAndNewlines(text);
  std::string candidate;
  if (text.starts_with(linkPrefix)) {
    candidate = text.substr(linkPrefix.size());
  } else if (text.starts_with(legacyLinkPrefix)) {
    candidate = text.substr(legacyLinkPrefix.size());
  } else {
    candidate = Unicode::withoutWhitespaceAndNewlines(text);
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

void resolve(std::string_view code, std::vector<Url> official, net::HttpsExchange& exchange,
             WallTime now, std::function<void(Resolution)> done) {
  if (ShortPairing::code(code) != code) return done(ConnectionFault::invalidMessage());
  if (official.empty()) return done(ConnectionFault::unavailable(std::string(cannotConnect)));
  std::make_shared<Lookup>(std::string(code), std::move(official), exchange, now, std::move(done))
      ->askNext();
}

}  // namespace hx::ShortPairing
