#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hx {

// The parts of an absolute or relative URL (RFC 3986), as written. A part that
// is absent differs from one that is present but empty ("https://h/?" has an
// empty query).
struct Url {
  std::string text;
  std::string scheme;  // empty for a relative reference
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Without the brackets of an IP literal, which holds an IPv6 address or
  // RFC 3986's IPvFuture form ("v1.x"); anything else between brackets is no URL.
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::string path;  // still percent-encoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Nothing when the text holds characters a URL may not (spaces, controls,
  // non-ASCII, "<>\"{}|\\^`"), a malformed percent escape, or a bad port.
  static std::optional<Url> parse(std::string_view text);

  // The path with percent escapes decoded.
  std::string decodedPath() const;

  friend bool operator==(const Url&, const Url&) = default;
};

}  // namespace hx
