#include "common/webrtc/webrtc_factory_config.h"

#include <gtest/gtest.h>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_webrtc_engine.h"

namespace hx {
namespace {

using webrtc::Configuration;

RelayICE entry(std::vector<std::string> urls, std::optional<std::string> username = std::nullopt,
               std::optional<std::string> credential = std::nullopt) {
  return RelayICE{std::move(urls), std::move(username), std::move(credential), std::nullopt};
}

TEST(WebRTCFactoryConfigTest, EveryFactoryGathersOnVpnsAndRunsNoNetworkMonitor) {
  ManualEventLoop loop;
  test::FakePeerConnectionFactory factory(loop);
  factory.setOptions({.ignoreVPNNetworkAdapter = true, .disableNetworkMonitor = false});
  WebRTCFactoryConfig::configureFactory(factory);
  EXPECT_EQ(factory.options(), (webrtc::FactoryOptions{.ignoreVPNNetworkAdapter = false,
                                                       .disableNetworkMonitor = true}));
}

TEST(WebRTCFactoryConfigTest, TheSharedSettingsReplaceTheDefaults) {
  Configuration configuration;
  configuration.iceCandidatePoolSize = 1;  // the caller's own setting stays
  WebRTCFactoryConfig::makeConfiguration(configuration, {}, true);
  EXPECT_EQ(configuration.sdpSemantics, webrtc::SdpSemantics::unifiedPlan);
  EXPECT_EQ(configuration.bundlePolicy, webrtc::BundlePolicy::maxBundle);
  EXPECT_TRUE(configuration.iceServers.empty());
  EXPECT_EQ(configuration.iceTransportPolicy, webrtc::IceTransportPolicy::all);
  EXPECT_EQ(configuration.candidateNetworkPolicy, webrtc::CandidateNetworkPolicy::all);
  EXPECT_FALSE(configuration.disableIPv6OnWiFi);
  EXPECT_EQ(configuration.maxIPv6Networks, 8);
  EXPECT_EQ(configuration.continualGatheringPolicy,
            webrtc::ContinualGatheringPolicy::gatherContinually);
  EXPECT_TRUE(configuration.surfaceIceCandidatesOnIceTransportTypeChanged);
  EXPECT_EQ(configuration.tcpCandidatePolicy, webrtc::TcpCandidatePolicy::disabled);
  EXPECT_EQ(configuration.iceCandidatePoolSize, 1);

  WebRTCFactoryConfig::makeConfiguration(configuration, {}, false);
  EXPECT_EQ(configuration.continualGatheringPolicy, webrtc::ContinualGatheringPolicy::gatherOnce);
}

TEST(WebRTCFactoryConfigTest, OnlyPlainStunAddressesBecomeIceServers) {
  struct Case {
    const char* name;
    std::vector<RelayICE> ice;
    std::vector<webrtc::IceServer> expected;
  };
  const std::vector<Case> cases = {
      {"TURN with credentials only", {entry({"turn:relay.example:3478"}, "user", "secret")}, {}},
      {"two STUN and one TURN address",
       {entry({"stun:a.example:3478", "turn:relay.example:3478", "stun:b.example:19302"}, "user",
              "secret")},
       {{{"stun:a.example:3478", "stun:b.example:19302"},
         std::nullopt,
         std::nullopt,
         std::nullopt}}},
      {"entries keep their order",
       {entry({"stun:a.example"}), entry({"turns:relay.example"}), entry({"stun:b.example"})},
       {{{"stun:a.example"}}, {{"stun:b.example"}}}},
  };
  for (const Case& c : cases) {
    Configuration configuration;
    WebRTCFactoryConfig::makeConfiguration(configuration, c.ice, true);
    EXPECT_EQ(configuration.iceServers, c.expected) << c.name;

    // Reducing a list that was reduced before gives the same servers.
    std::vector<RelayICE> reduced;
    for (const auto& server : configuration.iceServers) reduced.push_back(entry(server.urls));
    Configuration again;
    WebRTCFactoryConfig::makeConfiguration(again, reduced, true);
    EXPECT_EQ(again.iceServers, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace hx
