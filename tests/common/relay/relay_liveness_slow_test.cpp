// Liveness on the real clock: the relay stops answering pings and the
// transport notices within its heartbeat limit and connects again.
#include <gtest/gtest.h>

#include "common/relay/relay_transport.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/relay/fake_relay.h"

namespace hx {
namespace {

TEST(RelayLiveness, ReconnectsWhenTheRelayStopsAnsweringPings) {
  test::FakeRelay relay;
  EventLoop loop;
  const auto key = crypto::P256PrivateKey::generate();
  RelayTransport transport(loop,
                           {.service = *Url::parse(relay.origin()),
                            .device = RelayDevice::make("Studio", key.publicKey()),
                            .privateKey = key.rawRepresentation()},
                           "desktop",
                           {.sockets = net::makeWebSocketConnector(loop, relay.socketOptions())});
  int readies = 0;
  std::vector<std::string> states;
  transport.onReady = [&] { ++readies; };
  transport.onState = [&](const std::string& s) { states.push_back(s); };
  transport.start();
  ASSERT_TRUE(loop.runUntil([&] { return readies == 1; }, Seconds(20)));
  relay.control({{"op", "silence"}, {"pings", true}});

  const auto silencedAt = MonotonicClock::now();
  // Pings every 5 s; the tick that finds one 8 s old closes: 13 to 15 s, plus
  // the first back-off of about half a second.
  ASSERT_TRUE(loop.runUntil([&] { return readies == 2; }, Seconds(25)));
  const double took = toSeconds(MonotonicClock::now() - silencedAt);
  EXPECT_GE(took, 8.0);
  EXPECT_LE(took, 17.0);
  EXPECT_NE(std::ranges::find(states, "Reconnecting…"), states.end());
  const Json closed = relay.waitFor({{"kind", "closed"}, {"connection", 1}});
  EXPECT_EQ(closed.at("code"), 1001);
  EXPECT_GE(relay.control({{"op", "events"}}).at("events").size(), 1u);
  transport.stop();
}

}  // namespace
}  // namespace hx
