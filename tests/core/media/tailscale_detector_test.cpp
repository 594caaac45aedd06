#include "core/media/tailscale_detector.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

using namespace TailscaleDetector;

constexpr std::uint32_t tunnelUp = IFF_UP | IFF_POINTOPOINT | IFF_RUNNING;

TEST(TailscaleDetector, AddressRanges) {
  struct Case {
    std::string_view address;
    bool tailscale;
    bool lan;
  };
  const Case cases[] = {
      {"100.64.0.0", true, false},
      {"100.127.255.255", true, false},
      {"100.63.255.255", false, false},
      {"100.128.0.0", false, false},
      {" \t100.100.1.2\n", true, false},
      {"\xC2\xA0"
       "100.100.1.2",
       true, false},                // no-break space trims too
      {"100.100.1", false, false},  // only full numeric forms
      {"fd7a:115c:a1e0::1", true, false},
      {"fd7a:115c:a1e0:ab12:4843:cd96:6258:b240%utun3", true, false},
      {"fd7a:115c:a1e1::1", false, true},  // unique local, outside Tailscale's /48
      {"10.1.2.3", false, true},
      {"127.0.0.1", false, true},
      {"169.254.10.10", false, true},
      {"172.31.0.1", false, true},
      {"192.168.1.1", false, true},
      {"fe80::1%en0", false, true},
      {"fd00::1", false, true},
      {"::1", false, true},
      {"172.32.0.1", false, false},
      {"172.15.255.255", false, false},
      {"169.253.0.1", false, false},
      {"8.8.8.8", false, false},
      {"::2", false, false},
      {"fec0::1", false, false},
      {"host.example", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isTailscaleAddress(c.address), c.tailscale);
    EXPECT_EQ(isLANAddress(c.address), c.lan);
  }
  EXPECT_TRUE(isTailscaleIPv4("100.64.0.1"));
  EXPECT_FALSE(isTailscaleIPv6("100.64.0.1"));
  EXPECT_TRUE(isTailscaleIPv6("fd7a:115c:a1e0::1"));
  EXPECT_FALSE(isTailscaleIPv4("fd7a:115c:a1e0::1"));
}

TEST(TailscaleDetector, EligibleTunnelInterfaces) {
  struct Case {
    std::string_view name;
    std::uint32_t flags;
    bool eligible;
  };
  const Case cases[] = {
      {"utun3", tunnelUp, true},
      {"tailscale0", tunnelUp | IFF_NOARP | IFF_MULTICAST, true},
      {"utun3", IFF_UP | IFF_POINTOPOINT, false},  // not running
      {"utun3", IFF_UP | IFF_RUNNING, false},      // not point-to-point
      {"utun3", tunnelUp | IFF_LOOPBACK, false},
      {"Utun3", tunnelUp, false},  // the prefix is case-sensitive
      {"en0", tunnelUp, false},
      {"eth0", tunnelUp, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isEligibleTunnelInterface(c.name, c.flags), c.eligible);
  }
  constexpr std::array<std::string_view, 1> renamed{"ts-"};
  EXPECT_TRUE(isEligibleTunnelInterface("ts-home", tunnelUp, renamed));
  EXPECT_FALSE(isEligibleTunnelInterface("tailscale0", tunnelUp, renamed));
}

TEST(TailscaleDetector, ChoosesTheTunnel) {
  const TailscaleInterfaceRecord loopback{"lo0", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "127.0.0.1"};
  struct Case {
    std::string_view name;
    std::vector<TailscaleInterfaceRecord> records;
    TailscaleStatus expected;
  };
  const Case cases[] = {
      {"empty list", {}, {}},
      {"tunnels without Tailscale addresses",
       {{"utun0", tunnelUp, "fe80::1%utun0"}, {"utun1", tunnelUp, "10.0.0.2"}, loopback},
       {}},
      {"not running", {{"utun4", IFF_UP | IFF_POINTOPOINT, "100.100.1.2"}}, {}},
      {"loopback flag", {{"utun4", tunnelUp | IFF_LOOPBACK, "100.100.1.2"}}, {}},
      {"Wi-Fi with a Tailscale address", {{"en0", tunnelUp, "100.100.1.2"}}, {}},
      {"both families beat IPv6 only",
       {{"utun2", tunnelUp, "fd7a:115c:a1e0::2"},
        {"utun5", tunnelUp, "fd7a:115c:a1e0::5"},
        {"utun5", tunnelUp, "100.100.0.5"}},
       {true, "100.100.0.5", "fd7a:115c:a1e0::5", "utun5"}},
      {"IPv4 only: the first seen",
       {{"utun6", tunnelUp, "100.100.0.6"}, {"utun7", tunnelUp, "100.100.0.7"}},
       {true, "100.100.0.6", std::nullopt, "utun6"}},
      {"IPv4 beats IPv6 only",
       {{"utun2", tunnelUp, "fd7a:115c:a1e0::2"}, {"utun7", tunnelUp, "100.100.0.7"}},
       {true, "100.100.0.7", std::nullopt, "utun7"}},
      {"IPv6 only",
       {{"utun2", tunnelUp, " fd7a:115c:a1e0::2%utun2 "}},
       {true, std::nullopt, "fd7a:115c:a1e0::2", "utun2"}},
      {"first of two IPv4 addresses",
       {{"tailscale0", tunnelUp, "100.100.0.1"}, {"tailscale0", tunnelUp, "100.100.0.2"}},
       {true, "100.100.0.1", std::nullopt, "tailscale0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect(c.records), c.expected);
  }
}

TEST(TailscaleStatus, JsonAndDisplayAddress) {
  const TailscaleStatus inactive;
  EXPECT_EQ(encodeJson(inactive), R"({"isActive":false})");
  EXPECT_FALSE(inactive.displayAddress());

  const TailscaleStatus both{true, "100.100.0.1", "fd7a:115c:a1e0::1", "utun3"};
  EXPECT_EQ(both.displayAddress(), "100.100.0.1");
  EXPECT_EQ(decodeJson<TailscaleStatus>(encodeJson(both)), both);
  const TailscaleStatus v6{true, std::nullopt, "fd7a:115c:a1e0::1", "utun3"};
  EXPECT_EQ(v6.displayAddress(), "fd7a:115c:a1e0::1");

  EXPECT_EQ(decodeJson<TailscaleStatus>(R"({"isActive":true,"ipv4":null,"other":1})"),
            (TailscaleStatus{true, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_THROW(decodeJson<TailscaleStatus>(R"({"ipv4":"100.100.0.1"})"), DecodeError);
}

TEST(TailscaleDetector, EnumeratesThisMachinesInterfaces) {
  // Every machine has a loopback interface with an address.
  const auto records = enumerateInterfaces();
  const auto loopback = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return (r.flags & IFF_LOOPBACK) != 0 && (r.address == "127.0.0.1" || r.address == "::1");
  });
  EXPECT_NE(loopback, records.end());
}

}  // namespace
}  // namespace hx
