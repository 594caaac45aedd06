// The server's plain values: addresses, certificate files, requests and
// responses. No Beast here, so that what only reads them compiles light.

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>

#include "core/base/posix_file.h"
#include "platform/net/http_server.h"

namespace hx::net {
namespace {

// Far above any chain or key an authority issues; a larger file is a mistake
// in the configuration, not a certificate.
constexpr std::size_t kMaxPemBytes = 1 << 20;

bool isIpAddress(const std::string& text, bool ipv6) {
  unsigned char bytes[16];
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1;
}

std::string readPemFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw FileError("cannot open", path, errno);
  std::string text;
  char piece[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileError("cannot read", path, errno);
    if (got == 0) return text;
    text.append(piece, static_cast<std::size_t>(got));
    if (text.size() > kMaxPemBytes) throw FileError("cannot read", path, EFBIG);
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

HttpServerResponse withBody(int status, std::string body, std::string contentType) {
  return {.status = status,
          .headers = {{"Content-Type", std::move(contentType)}, {"Cache-Control", "no-store"}},
          .body = std::move(body)};
}

}  // namespace

std::optional<ListenAddress> ListenAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool ipv6 = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    ipv6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  ListenAddress address{std::string(host), static_cast<std::uint16_t>(value)};
  if (!isIpAddress(address.host, ipv6)) return std::nullopt;
  return address;
}

std::string ListenAddress::text() const {
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shown + ":" + std::to_string(port);
}

std::string PeerAddress::text() const {
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

namespace {
// The 4 or 16 bytes of an address; false for no address.
bool addressBytes(std::string_view text, std::array<unsigned char, 16>& bytes, bool& ipv6) {
  const std::string copy(text);
  bytes = {};
  if (inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) {
    ipv6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) {
    ipv6 = true;
    return true;
  }
  return false;
}
}  // namespace

std::string sourcePrefix(std::string_view address) {
  std::array<unsigned char, 16> bytes{};
  bool ipv6 = false;
  if (!addressBytes(address, bytes, ipv6)) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (!ipv6) {
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    return text;
  }
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
  AddressRange range;
  std::string_view address = text;
  std::optional<unsigned> bits;
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    const std::string_view digits = text.substr(slash + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    bits = value;
  }
  if (!addressBytes(address, range.bytes, range.ipv6)) return std::nullopt;
  const unsigned most = range.ipv6 ? 128 : 32;
  range.bits = bits.value_or(most);
  if (range.bits > most) return std::nullopt;
  return range;
}

bool AddressRange::contains(std::string_view address) const {
  std::array<unsigned char, 16> other{};
  bool otherIpv6 = false;
  if (!addressBytes(address, other, otherIpv6) || otherIpv6 != ipv6) return false;
  unsigned left = bits;
  for (std::size_t i = 0; left > 0; ++i) {
    const unsigned take = std::min(left, 8u);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((bytes[i] & mask) != (other[i] & mask)) return false;
    left -= take;
  }
  return true;
}

ServerCertificate ServerCertificate::fromFiles(const std::filesystem::path& chain,
                                               const std::filesystem::path& key) {
  return {readPemFile(chain), readPemFile(key)};
}

std::optional<std::string> HttpServerRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringCase(field, name)) return value;
  }
  return std::nullopt;
}

HttpServerResponse HttpServerResponse::json(int status, std::string body) {
  return withBody(status, std::move(body), "application/json");
}

HttpServerResponse HttpServerResponse::text(int status, std::string body) {
  return withBody(status, std::move(body), "text/plain; charset=utf-8");
}

}  // namespace hx::net
