#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/time.h"
#include "core/codec/codec_error.h"
#include "core/codec/url.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/https_exchange.h"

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

// The official relay address: the setting "HXServiceURL" (`setting`, absent
// when the user has none) or else the built-in text, when it is an "https"
// URL with a host; absent otherwise.
std::optional<Url> service(const std::optional<std::string>& setting);
// service(setting) alone, or nothing.
std::vector<Url> officialServices(const std::optional<std::string>& setting);
// Whether `url` names one of `official`: same scheme, host (any letter case),
// port (absent differs from an explicit 443) and path (ignoring leading and
// trailing "/"); user, password, query and fragment play no part.
bool isOfficialService(const Url& url, std::span<const Url> official);

// The short code in `text` in normal form: after trimming, either the text
// behind a short-link prefix as it stands, or the text without any white
// space or "-"; it must then be exactly eight ASCII digits.
std::optional<std::string> code(std::string_view text);
// The code shown beside a QR code: exactly code(text).
std::optional<std::string> qrMessage(std::string_view text);
// "halvix://p/<code>" for a code already in normal form.
std::optional<std::string> link(std::string_view text);

// The end of a lookup: the pairing link, the fault to show, or the JSON
// decoder's error for a link whose body is not an invitation.
using Resolution = std::variant<std::string, ConnectionFault, DecodeError>;

// Looks up the pairing link that the official relay holds for `code` (in
// normal form) without blocking the caller: one POST of {"code": ...} to
// "<service>/v2/pairing/resolve" per service of `official`, in order, through
// `exchange`. `done` runs once, when the lookup ends (before resolve returns
// when it fails at once), with
//  - the link as the relay sent it, once RelayPairing::decode(link, now)
//    accepted it and its service is one of `official`;
//  - ConnectionFault::invalidMessage for a code not in normal form or an
//    answer that is not a valid one;
//  - ConnectionFault::unavailable with "Can't connect. Try again.", "Invalid
//    or expired code." or "Too many attempts. Try again later.";
//  - or the failure of RelayPairing::decode: its fault, or the JSON decoder's
//    error when the link's body is not an invitation.
// `exchange` must outlive the lookup.
void resolve(std::string_view code, std::vector<Url> official, net::HttpsExchange& exchange,
             WallTime now, std::function<void(Resolution)> done);

}  // namespace hx::ShortPairing
