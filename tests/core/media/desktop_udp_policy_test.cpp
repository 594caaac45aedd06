#include "core/media/desktop_udp_policy.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "core/protocol/desktop_transport_mode.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using namespace DesktopUDPPolicy;

TEST(DesktopUDPPolicy, ServerURLs) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"stun:stun.example.org:3478", true},
      {"stun:stun.example.org", true},
      {"STUN:stun.example.org:3478", true},  // the scheme in any letter case
      {"Stun:stun.example.org", true},
      {"stun:stun.example.org:3478?transport=udp", true},
      {"stun:stun.example.org:3478?TRANSPORT=UDP", true},
      {"stun:stun.example.org:3478?transport=tcp", false},
      {"stun:stun.example.org?", false},  // an empty query is still not udp
      {"stun:stun.example.org:3478?transport=udp&x=1", false},
      {"stun:stun.example.org:3478/path", false},
      {"stun://stun.example.org", false},  // a "/" anywhere after the scheme
      {"stun:user@stun.example.org:3478", false},
      {"stun:user:secret@stun.example.org:3478", false},
      {"stun:stun.example.org#part", false},
      {"stun:stun.example.org:1", true},
      {"stun:stun.example.org:65535", true},
      {"stun:stun.example.org:0", false},
      {"stun:stun.example.org:65536", false},
      {"stun:stun.example.org:99999999999999999999999", false},
      {"stun:stun.example.org:udp", false},
      {"stun:stun.example.org:", true},  // an empty port is no port
      {"stun:stun.example.org:3478:5", false},
      {"stun:2001:db8::1", false},  // an IPv6 host needs brackets
      {"stun:192.0.2.10:3478", true},
      {"stun:[2001:db8::1]:3478", true},
      {"stun:[stun.example.org]:3478", false},  // brackets hold an IP address only
      {"stun:[192.0.2.10]:3478", false},
      {"stun::3478", false},  // no host
      {"stun:", false},
      {"stun", false},
      {"stun:stun example.org", false},  // does not parse
      {"turn:turn.example.org:3478?transport=udp", false},
      {"turns:turn.example.org:5349", false},
      {"stuns:stun.example.org:5349", false},
      {"https://stun.example.org", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowsServerURL(c.url), c.allowed) << c.url;
  }
}

TEST(DesktopTransportMode, IceServersKeepOnlyPlainStun) {
  const std::vector<RelayICE> relayList{
      {.urls = {"turn:turn.example.org:3478?transport=udp", "stun:stun.example.org:3478"},
       .username = "user",
       .credential = "secret",
       .tlsHostname = "turn.example.org"},
      {.urls = {"turn:turn.example.org:3478", "turns:turn.example.org:5349"},
       .username = "user",
       .credential = "secret"},
      {.urls = {"stun:a.example.org", "stuns:b.example.org", "STUN:c.example.org:19302"}},
      {.urls = {"stun:[stun.example.org]:3478"}},  // brackets around a name: no URL at all
  };
  const std::vector<RelayICE> expected{
      {.urls = {"stun:stun.example.org:3478"}},
      {.urls = {"stun:a.example.org", "STUN:c.example.org:19302"}},
  };
  EXPECT_EQ(iceServers(DesktopTransportMode::direct, relayList), expected);
  EXPECT_TRUE(iceServers(DesktopTransportMode::direct, {}).empty());
}

TEST(DesktopTransportMode, Vocabulary) {
  EXPECT_EQ(fromRawValue<DesktopTransportMode>(std::string_view("direct")),
            DesktopTransportMode::direct);
  EXPECT_EQ(fromRawValue<DesktopTransportMode>(std::string_view("Direct")), std::nullopt);
  EXPECT_EQ(decodeJson<DesktopTransportMode>(R"("direct")"), DesktopTransportMode::direct);
  EXPECT_THROW(decodeJson<DesktopTransportMode>(R"("Direct")"), DecodeError);
  EXPECT_EQ(encodeJson(DesktopTransportMode::direct), R"("direct")");
  EXPECT_EQ(allCases<DesktopTransportMode>().size(), 1u);
  EXPECT_EQ(id(DesktopTransportMode::direct), "direct");
  EXPECT_EQ(title(DesktopTransportMode::direct), "Direct");
  EXPECT_EQ(initialTransportAttempt, DesktopTransportMode::direct);
}

TEST(DesktopUDPPolicy, Candidates) {
  struct Case {
    std::string_view text;
    bool allowed;
    std::optional<std::string> address;
    bool tailscale;
    std::string_view prioritized;  // empty: returned byte for byte
  };
  const Case cases[] = {
      // Server-reflexive with related address; transport in capitals.
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 192.168.1.10 "
       "rport 46154 generation 0",
       true, "203.0.113.7", false, ""},
      {"candidate:842163049 1 UDP 1677729535 203.0.113.7 46154 typ srflx raddr 192.168.1.10 "
       "rport 46154 generation 0",
       true, "203.0.113.7", false, ""},
      {"a=candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 192.168.1.10 "
       "rport 46154",
       true, "203.0.113.7", false, ""},
      {"candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host", true, "192.168.1.10", false, ""},
      {"candidate:1 1 udp 1845501695 198.51.100.4 50000 typ prflx", true, "198.51.100.4", false,
       ""},
      {"candidate:1 1 udp 2122260223 192.168.1.10 50000 typ HOST", true, "192.168.1.10", false, ""},
      // Refused: TCP, relayed, the keyword in capitals, cut after "typ".
      {"candidate:1 1 tcp 1518280447 192.168.1.10 9 typ host tcptype active", false, "192.168.1.10",
       false, ""},
      {"candidate:3 1 udp 41885439 203.0.113.9 60000 typ relay raddr 203.0.113.7 rport 46154",
       false, "203.0.113.9", false, ""},
      {"candidate:1 1 udp 2122260223 192.168.1.10 50000 TYP host", false, "192.168.1.10", false,
       ""},
      {"candidate:1 1 udp 2122260223 192.168.1.10 50000 typ", false, std::nullopt, false, ""},
      {"candidate:1 1 udp 2122260223 192.168.1.10 50000 typ mdns", false, "192.168.1.10", false,
       ""},
      {"Candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host", false, std::nullopt, false, ""},
      {"a=Candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host", false, std::nullopt, false,
       ""},
      {"", false, std::nullopt, false, ""},
      // White space of any kind and length separates fields, at the ends too.
      {"  candidate:1\t1  udp 2122260223 10.0.0.2 5000 typ host \r\n", true, "10.0.0.2", false, ""},
      {"candidate:1\xC2\xA0"
       "1 udp 2122260223 10.0.0.2 5000 typ\xE2\x80\x83host",
       true, "10.0.0.2", false, ""},
      // Tailscale host candidates: raised to the floor, re-joined with single spaces.
      {"candidate:7 1 udp 2122063615  100.101.102.103\t46220 typ host generation 0", true,
       "100.101.102.103", true,
       "candidate:7 1 udp 2139095039 100.101.102.103 46220 typ host generation 0"},
      {"a=candidate:7 1 udp 2122199807 fd7a:115c:a1e0::1234 50685 typ host", true,
       "fd7a:115c:a1e0::1234", true,
       "a=candidate:7 1 udp 2139095039 fd7a:115c:a1e0::1234 50685 typ host"},
      {"candidate:7 1 udp 2139095038 100.64.0.1 1 typ host", true, "100.64.0.1", true,
       "candidate:7 1 udp 2139095039 100.64.0.1 1 typ host"},
      {"candidate:7 1 udp 2139095039 100.64.0.1 1 typ host", true, "100.64.0.1", true, ""},
      {"candidate:7 1 udp 2139095040  100.64.0.1 1 typ host", true, "100.64.0.1", true,
       "candidate:7 1 udp 2139095040 100.64.0.1 1 typ host"},
      {"candidate:7 1 udp 4294967295 100.64.0.1 1 typ host", true, "100.64.0.1", true, ""},
      {"candidate:7 1 udp +5 100.64.0.1 1 typ host", true, "100.64.0.1", true,
       "candidate:7 1 udp 2139095039 100.64.0.1 1 typ host"},
      // A priority that does not read leaves the text untouched.
      {"candidate:7 1 udp high  100.64.0.1 1 typ host", true, "100.64.0.1", true, ""},
      {"candidate:7 1 udp 4294967296  100.64.0.1 1 typ host", true, "100.64.0.1", true, ""},
      {"candidate:7 1 udp -1  100.64.0.1 1 typ host", true, "100.64.0.1", true, ""},
      // Not a Tailscale host candidate: reflexive, TCP, or outside the ranges.
      {"candidate:7 1 udp 1677729535  100.101.102.103 46220 typ srflx raddr 10.0.0.2 rport 1", true,
       "100.101.102.103", false, ""},
      {"candidate:7 1 tcp 1518083839  100.101.102.103 9 typ host tcptype active", false,
       "100.101.102.103", false, ""},
      {"candidate:7 1 udp 2122260223  100.63.255.255 1 typ host", true, "100.63.255.255", false,
       ""},
      {"candidate:7 1 udp 2122260223  fd7a:115c:a1e1::1 1 typ host", true, "fd7a:115c:a1e1::1",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(allowsCandidate(c.text), c.allowed);
    EXPECT_EQ(candidateAddress(c.text), c.address);
    EXPECT_EQ(isTailscaleHostCandidate(c.text), c.tailscale);
    EXPECT_EQ(prioritizingTailscaleCandidate(c.text),
              c.prioritized.empty() ? c.text : c.prioritized);
  }
}

TEST(DesktopUDPPolicy, SessionDescriptions) {
  struct Case {
    std::string_view name;
    std::string_view sdp;
    std::string_view filtered;  // empty: unchanged
  };
  const Case cases[] = {
      {"CR LF: refused lines go with their separator, the final CR LF stays",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
       "a=candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host\r\n"
       "a=candidate:2 1 tcp 1518280447 192.168.1.10 9 typ host tcptype active\r\n"
       "a=candidate:3 1 udp 41885439 203.0.113.9 60000 typ relay raddr 0.0.0.0 rport 0\r\n"
       "a=candidate:4 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 0.0.0.0 rport 0\r\n"
       "a=end-of-candidates\r\na=mid:0\r\n",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
       "a=candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host\r\n"
       "a=candidate:4 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 0.0.0.0 rport 0\r\n"
       "a=end-of-candidates\r\na=mid:0\r\n"},
      {"LF only: joined with LF",
       "v=0\na=candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host\n"
       "a=candidate:2 1 tcp 1518280447 192.168.1.10 9 typ host tcptype active\na=mid:0\n",
       "v=0\na=candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host\na=mid:0\n"},
      {"no candidate lines", "v=0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       ""},
      {"refused first and last lines, no final separator",
       "a=candidate:2 1 tcp 1 10.0.0.2 9 typ host\r\nv=0\r\na=candidate:3 1 udp 1 10.0.0.2 1 typ "
       "relay",
       "v=0"},
      {"Tailscale host line raised in place",
       "v=0\r\na=candidate:7 1 udp 2122063615 100.101.102.103  46220 typ host\r\na=mid:0\r\n",
       "v=0\r\na=candidate:7 1 udp 2139095039 100.101.102.103 46220 typ host\r\na=mid:0\r\n"},
      {"a candidate in another attribute's text is left alone",
       "v=0\r\nx=a=candidate:2 1 tcp 1 10.0.0.2 9 typ host\r\n a=candidate:2 1 tcp 1 10.0.0.2 9 "
       "typ host\r\n",
       ""},
      // With CR LF present, a bare LF is no separator: the piece holding it is
      // judged by its first eight fields.
      {"CR LF wins over a bare LF",
       "v=0\r\na=candidate:1 1 udp 1 10.0.0.2 1 typ host\na=candidate:2 1 tcp 1 10.0.0.2 9 typ "
       "host\r\na=candidate:2 1 tcp 1 10.0.0.2 9 typ host\na=candidate:1 1 udp 1 10.0.0.2 1 typ "
       "host\r\n",
       "v=0\r\na=candidate:1 1 udp 1 10.0.0.2 1 typ host\na=candidate:2 1 tcp 1 10.0.0.2 9 typ "
       "host\r\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filteringSDP(c.sdp), c.filtered.empty() ? c.sdp : c.filtered);
  }
}

// Candidates and an offer as headless Chromium produced them in a namespace
// with a Tailscale-named interface (see record_chromium_candidates.sh).
class ChromiumCandidates : public ::testing::Test {
 protected:
  static Json fixture() {
    return Json::parse(test::readFile(test::sourceRoot() /
                                      "tests/support/webrtc_candidates/chromium_candidates.json"));
  }

  static std::vector<std::string> lines(const std::string& sdp) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = sdp.find("\r\n", start)) != std::string::npos; start = end + 2) {
      out.push_back(sdp.substr(start, end - start));
    }
    out.push_back(sdp.substr(start));
    return out;
  }

  static std::string priorityOf(std::string_view candidate) {
    return std::string(Unicode::splitAtWhitespace(candidate).at(3));
  }
};

TEST_F(ChromiumCandidates, TrickledCandidates) {
  struct Expected {
    std::string_view transport;
    std::string_view address;
    std::string_view type;
    bool allowed;
    bool tailscale;
  };
  // In the order Chromium trickled them.
  const Expected expected[] = {
      {"udp", "127.0.0.1", "host", true, false},
      {"udp", "192.168.77.2", "host", true, false},
      {"udp", "100.101.102.103", "host", true, true},
      {"udp", "fd7a:115c:a1e0::1234", "host", true, true},
      {"udp", "203.0.113.7", "srflx", true, false},
      {"tcp", "127.0.0.1", "host", false, false},
      {"tcp", "192.168.77.2", "host", false, false},
      {"tcp", "100.101.102.103", "host", false, false},
      {"tcp", "fd7a:115c:a1e0::1234", "host", false, false},
  };
  const Json candidates = fixture().at("candidates");
  ASSERT_EQ(candidates.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const std::string line = candidates[i].get<std::string>();
    const Expected& e = expected[i];
    SCOPED_TRACE(line);
    ASSERT_NE(line.find(" " + std::string(e.transport) + " "), std::string::npos);
    ASSERT_NE(line.find(" typ " + std::string(e.type)), std::string::npos);
    EXPECT_EQ(candidateAddress(line), e.address);
    EXPECT_EQ(allowsCandidate(line), e.allowed);
    EXPECT_EQ(isTailscaleHostCandidate(line), e.tailscale);
    const std::string prioritized = prioritizingTailscaleCandidate(line);
    if (e.tailscale) {
      // Chromium ranks the tunnel below the LAN; the floor puts it first.
      EXPECT_LT(std::stoul(priorityOf(line)), tailscalePriorityFloor);
      EXPECT_EQ(priorityOf(prioritized), "2139095039");
      std::string restored = prioritized;
      restored.replace(restored.find("2139095039"), 10, priorityOf(line));
      EXPECT_EQ(restored, line);
    } else {
      EXPECT_EQ(prioritized, line);
    }
  }
}

TEST_F(ChromiumCandidates, OfferKeepsEverythingButTcp) {
  const std::string offer = fixture().at("offer").get<std::string>();
  const std::vector<std::string> before = lines(offer);
  const std::vector<std::string> after = lines(filteringSDP(offer));
  ASSERT_EQ(after.back(), "") << "the final CR LF is kept";

  std::vector<std::string> expected;
  for (const std::string& line : before) {
    if (!line.starts_with("a=candidate:")) {
      expected.push_back(line);
    } else if (line.find(" tcp ") == std::string::npos) {
      expected.push_back(isTailscaleHostCandidate(line) ? prioritizingTailscaleCandidate(line)
                                                        : line);
    }
  }
  EXPECT_EQ(after, expected);
  EXPECT_EQ(before.size() - after.size(), 4u) << "four TCP candidates removed";
  std::size_t raised = 0;
  for (const std::string& line : after) {
    if (line.starts_with("a=candidate:") && priorityOf(line) == "2139095039") ++raised;
  }
  EXPECT_EQ(raised, 2u) << "both Tailscale host candidates";
}

}  // namespace
}  // namespace hx
