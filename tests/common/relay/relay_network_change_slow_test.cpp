// The kernel's path monitor driving the relay transport, in a network
// namespace of the test's own where interfaces and addresses can change.
#include <gtest/gtest.h>

#include "common/relay/relay_transport.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/network_namespace.h"
#include "tests/support/relay/fake_relay.h"

namespace hx {
namespace {

TEST(RelayNetworkChange, ANewlyAddressedInterfaceMakesTheTransportReconnect) {
  std::string why;
  auto ns = test::NetworkNamespace::create(&why);
  if (!ns) GTEST_SKIP() << why;
  std::string output;
  ASSERT_EQ(ns->run("ip link set lo up && ip link add hxa type veth peer name hxb && "
                    "ip link set hxa up && ip link set hxb up && "
                    "ip addr add 10.77.0.1/24 dev hxa && ip route add default via 10.77.0.2",
                    &output),
            0)
      << output;

  // Everything that makes sockets runs on a thread inside the namespace.
  const bool done = ns->call([&] {
    test::FakeRelay relay;
    ManualEventLoop loop;
    const auto key = crypto::P256PrivateKey::generate();
    RelayTransport transport(
        loop,
        {.service = *Url::parse(relay.origin()),
         .device = RelayDevice::make("Studio", key.publicKey()),
         .privateKey = key.rawRepresentation()},
        "desktop",
        {.sockets = net::makeWebSocketConnector(loop, relay.socketOptions()),
         .pathMonitors = net::kernelPathMonitors(loop)});
    int readies = 0;
    int disconnects = 0;
    transport.onReady = [&] { ++readies; };
    transport.onDisconnect = [&] { ++disconnects; };
    transport.start();
    EXPECT_TRUE(loop.runUntil([&] { return readies == 1; }, Seconds(20)));
    // Let the first path report arrive; it only records the path.
    loop.runUntil([] { return false; }, Seconds(0.3));
    EXPECT_EQ(disconnects, 0);

    std::string out;
    EXPECT_EQ(ns->run("ip addr add 10.78.0.1/24 dev hxb", &out), 0) << out;
    EXPECT_TRUE(loop.runUntil([&] { return readies == 2; }, Seconds(20)));
    EXPECT_EQ(disconnects, 1);

    // A change that leaves the set of usable interfaces as it was does nothing.
    EXPECT_EQ(ns->run("ip addr add 10.78.1.1/24 dev hxb", &out), 0) << out;
    loop.runUntil([] { return false; }, Seconds(0.5));
    EXPECT_EQ(readies, 2);
    transport.stop();
    return true;
  });
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace hx
