#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/url.h"
#include "platform/net/https_client.h"

// Short pairing codes: eight decimal digits that an official relay service
// maps to a registered pairing link, the short link "halvix://p/<code>", and
// the lookup of a code over HTTPS.
namespace hx::ShortPairing {

inline constexpr std::string_view linkPrefix = "halvix://p/";
// Short links of the earlier name, still accepted when reading.
inline constexpr std::string_view legacyLinkPrefix = "tessary://p/";
inline constexpr std::size_t codeLength = 8;
inline constexpr std::string_view resolvePath = "v2/pairing/resolve";
inline constexpr std::chrono::seconds lookupTimeout{12};
inline constexpr std::size_t maxAnswerBytes = 8192;

// The official relay address built into this build of Halvix ("HXServiceURL";
// empty when the build names none).
std::string_view builtInServiceURL();

// The setting "HXServiceURL" overrides the built-in address when present;
// std::nullopt returns to the built-in one. The host sets it at start.
void useServiceSetting(std::optional<std::string> value);

// The official relay address: the setting or else the built-in text, when it
// is an "https" URL with a host; absent otherwise.
std::optional<Url> service();
// service() alone, or nothing.
std::vector<Url> officialServices();
// Whether `url` names an official relay: same scheme, host (any letter case),
// port (absent differs from an explicit 443) and path (ignoring leading and
// trailing "/"); user, password, query and fragment play no part.
bool isOfficialService(const Url& url);

// The short code in `text` in normal form: after trimming, either the text
// behind a short-link prefix as it stands, or the text without any white
// space or "-"; it must then be exactly eight ASCII digits.
std::optional<std::string> code(std::string_view text);
// The code shown beside a QR code: exactly code(text).
std::optional<std::string> qrMessage(std::string_view text);
// "halvix://p/<code>" for a code already in normal form.
std::optional<std::string> link(std::string_view text);

// The pairing link that the official relay holds for `code` (in normal form),
// as the relay sent it, after RelayPairing::decode(link, now) accepted it and
// its service proved official. One attempt per official service, each a POST
// of {"code": ...} to "<service>/v2/pairing/resolve" through `client`.
// Throws ConnectionFault: invalidMessage for a code not in normal form or an
// answer that is not a valid one; unavailable with "Can't connect. Try
// again.", "Invalid or expired code." or "Too many attempts. Try again
// later."; or what RelayPairing::decode throws.
std::string resolve(std::string_view code, net::HttpsClient& client, double now);

}  // namespace hx::ShortPairing
