#include "core/media/desktop_udp_policy.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/codec/unicode_text.h"
#include "core/codec/url.h"
#include "core/media/tailscale_detector.h"

namespace hx::DesktopUDPPolicy {
namespace {

// Field positions of "candidate:<foundation> <component> <transport> <priority>
// <address> <port> typ <type> ...".
constexpr std::size_t transportField = 2;
constexpr std::size_t priorityField = 3;
constexpr std::size_t addressField = 4;
constexpr std::size_t typKeywordField = 6;
constexpr std::size_t typeField = 7;
constexpr std::size_t minimumFields = 8;

constexpr std::string_view sdpCandidatePrefix = "a=candidate:";

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Lower-casing then comparing with a lower-case ASCII word; no other character
// lower-cases into one of the letters these words use.
bool equalsLowercased(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (asciiLower(text[i]) != lowerWord[i]) return false;
  }
  return true;
}

struct CandidateFields {
  std::vector<std::string_view> fields;

  explicit CandidateFields(std::string_view text) : fields(Unicode::splitAtWhitespace(text)) {}

  // Enough fields and a candidate prefix: the shape every test starts from.
  bool isCandidateLine() const {
    return fields.size() >= minimumFields &&
           (fields[0].starts_with("candidate:") || fields[0].starts_with(sdpCandidatePrefix));
  }
  bool isUDP() const { return equalsLowercased(fields[transportField], "udp"); }
  bool hasTypKeyword() const { return fields[typKeywordField] == "typ"; }
  bool hasType(std::string_view lowerType) const {
    return equalsLowercased(fields[typeField], lowerType);
  }
};

bool isTailscaleHost(const CandidateFields& c) {
  if (!c.isCandidateLine() || !c.isUDP() || !c.hasTypKeyword() || !c.hasType("host")) return false;
  const std::string_view address = c.fields[addressField];
  return TailscaleDetector::isTailscaleIPv4(address) || TailscaleDetector::isTailscaleIPv6(address);
}

// An unsigned 32-bit decimal: an optional sign, digits, nothing else. A minus
// sign reads only for zero.
std::optional<std::uint32_t> parseUInt32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::optional<unsigned long> parsePort(std::string_view text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool allowsServerURL(std::string_view url) {
  constexpr std::string_view scheme = "stun:";
  if (url.size() < scheme.size() || !equalsLowercased(url.substr(0, scheme.size()), scheme)) {
    return false;
  }
  const std::string_view rest = url.substr(scheme.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;

  const auto parsed = Url::parse("stun://" + std::string(rest));
  if (!parsed || !parsed->host || parsed->host->empty()) return false;
  if (parsed->user || parsed->password || parsed->fragment) return false;
  if (parsed->query && !equalsLowercased(*parsed->query, "transport=udp")) return false;
  // An empty port after ":" means no port, as RFC 3986 reads it.
  if (parsed->port && !parsed->port->empty()) {
    const auto port = parsePort(*parsed->port);
    if (!port || *port < 1 || *port > 65535) return false;
  }
  return true;
}

bool allowsCandidate(std::string_view candidate) {
  const CandidateFields c(candidate);
  return c.isCandidateLine() && c.isUDP() && c.hasTypKeyword() &&
         (c.hasType("host") || c.hasType("srflx") || c.hasType("prflx"));
}

std::optional<std::string> candidateAddress(std::string_view candidate) {
  const CandidateFields c(candidate);
  if (!c.isCandidateLine()) return std::nullopt;
  return std::string(c.fields[addressField]);
}

bool isTailscaleHostCandidate(std::string_view candidate) {
  return isTailscaleHost(CandidateFields(candidate));
}

std::string prioritizingTailscaleCandidate(std::string_view candidate) {
  CandidateFields c(candidate);
  if (!isTailscaleHost(c)) return std::string(candidate);
  const auto priority = parseUInt32(c.fields[priorityField]);
  if (!priority) return std::string(candidate);

  const std::string raised = std::to_string(std::max(*priority, tailscalePriorityFloor));
  c.fields[priorityField] = raised;
  std::string out;
  out.reserve(candidate.size() + raised.size());
  for (std::size_t i = 0; i < c.fields.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(c.fields[i]);
  }
  return out;
}

std::string filteringSDP(std::string_view sdp) {
  const std::string_view separator =
      sdp.find("\r\n") != std::string_view::npos ? std::string_view("\r\n") : "\n";
  std::string out;
  out.reserve(sdp.size());
  bool first = true;
  const auto keep = [&](std::string_view piece) {
    if (!first) out.append(separator);
    out.append(piece);
    first = false;
  };
  std::size_t start = 0;
  while (true) {
    const std::size_t end = sdp.find(separator, start);
    const std::string_view piece =
        sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.starts_with(sdpCandidatePrefix)) {
      keep(piece);
    } else if (allowsCandidate(piece)) {
      keep(prioritizingTailscaleCandidate(piece));
    }
    if (end == std::string_view::npos) break;
    start = end + separator.size();
  }
  return out;
}

}  // namespace hx::DesktopUDPPolicy

namespace hx {

std::vector<RelayICE> iceServers(DesktopTransportMode, std::span<const RelayICE> from) {
  std::vector<RelayICE> servers;
  for (const RelayICE& entry : from) {
    RelayICE kept;
    for (const std::string& url : entry.urls) {
      if (DesktopUDPPolicy::allowsServerURL(url)) kept.urls.push_back(url);
    }
    if (!kept.urls.empty()) servers.push_back(std::move(kept));
  }
  return servers;
}

}  // namespace hx
