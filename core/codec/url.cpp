#include "core/codec/url.h"

#include <algorithm>
#include <optional>

#include "core/codec/hex.h"

namespace hx {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Unreserved and reserved characters of RFC 3986, plus "%" for escapes.
bool isUrlCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool escapesAreWellFormed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return false;
    if (hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool isIpv4Address(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!s.starts_with('.')) return false;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    int value = 0;
    while (digits < s.size() && digits < 3 && isDigit(s[digits])) {
      value = value * 10 + (s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255 || (digits > 1 && s[0] == '0')) return false;
    s.remove_prefix(digits);
  }
  return s.empty();
}

// RFC 3986's IPv6address: eight groups of one to four hex digits, the last two
// possibly written as an IPv4 address, and one "::" standing for one or more
// groups of zeros. Zone identifiers are not part of it.
bool isIpv6Address(std::string_view s) {
  // The groups of one side of "::" (the whole address without one).
  const auto groups = [](std::string_view side, bool last) -> std::optional<int> {
    if (side.empty()) return 0;
    int count = 0;
    for (;;) {
      const std::size_t colon = side.find(':');
      const std::string_view group = side.substr(0, colon);
      if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
        return isIpv4Address(group) ? std::optional(count + 2) : std::nullopt;
      }
      if (group.empty() || group.size() > 4 || !std::ranges::all_of(group, isHexDigit)) {
        return std::nullopt;
      }
      ++count;
      if (colon == std::string_view::npos) return count;
      side.remove_prefix(colon + 1);
    }
  };
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return groups(s, true) == 8;
  const auto before = groups(s.substr(0, gap), false);
  const auto after = groups(s.substr(gap + 2), true);
  return before && after && *before + *after <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIpvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 1) return false;
  if (!std::all_of(s.begin() + 1, s.begin() + static_cast<std::ptrdiff_t>(dot), isHexDigit)) {
    return false;
  }
  const std::string_view rest = s.substr(dot + 1);
  return !rest.empty() && std::ranges::all_of(rest, [](char c) {
    return isAlpha(c) || isDigit(c) ||
           std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos;
  });
}

bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  return std::ranges::all_of(
      s, [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (!std::ranges::all_of(text, isUrlCharacter) || !escapesAreWellFormed(text)) {
    return std::nullopt;
  }
  Url url;
  url.text = std::string(text);
  std::string_view rest = text;

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (auto colon = rest.find(':'); colon != std::string_view::npos &&
                                   rest.substr(0, colon).find('/') == std::string_view::npos) {
    if (!isScheme(rest.substr(0, colon))) return std::nullopt;
    url.scheme = std::string(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        url.user = std::string(userinfo.substr(0, colon));
        url.password = std::string(userinfo.substr(colon + 1));
      } else {
        url.user = std::string(userinfo);
      }
    }
    std::string_view hostPort = authority;
    std::string_view portText;
    bool hasPort = false;
    if (hostPort.starts_with('[')) {
      const std::size_t close = hostPort.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view literal = hostPort.substr(1, close - 1);
      // Between brackets stands an IP address, never a name or anything else.
      if (!isIpv6Address(literal) && !isIpvFuture(literal)) return std::nullopt;
      url.host = std::string(literal);
      std::string_view after = hostPort.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        hasPort = true;
        portText = after.substr(1);
      }
    } else {
      if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        hasPort = true;
        portText = hostPort.substr(colon + 1);
        hostPort = hostPort.substr(0, colon);
      }
      // A registered name or IPv4 address holds no ":"; IPv6 needs brackets.
      if (hostPort.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
      url.host = std::string(hostPort);
    }
    if (hasPort) {
      if (!std::ranges::all_of(portText, isDigit)) return std::nullopt;
      url.port = std::string(portText);
    }
  }
  url.path = std::string(rest);
  return url;
}

std::string Url::decodedPath() const {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      out.push_back(
          static_cast<char>(hexDigitValue(path[i + 1]) * 16 + hexDigitValue(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

}  // namespace hx
