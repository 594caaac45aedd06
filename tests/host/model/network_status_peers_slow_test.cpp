#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core/codec/json_codec.h"
#include "core/media/tailscale_detector.h"
#include "host/model/live_network_status_model.h"
#include "platform/net/beast_https_client.h"
#include "platform/net/metered_path.h"
#include "platform/net/threaded_https_exchange.h"
#include "platform/runtime/manual_event_loop.h"
#include "platform/runtime/unique_fd.h"
#include "tests/support/https_test_server.h"
#include "tests/support/network_namespace.h"
#include "tests/support/stand_in_system_bus.h"

namespace hx {
namespace {

// Keeps what the real exchange answered, then hands it on.
class RecordingExchange final : public net::HttpsExchange {
 public:
  explicit RecordingExchange(std::unique_ptr<net::HttpsExchange> inner) : inner_(std::move(inner)) {}
  void send(const net::HttpsRequest& request, Completion done) override {
    inner_->send(request, [this, done = std::move(done)](net::HttpsResult result) {
      results.push_back(result);
      done(std::move(result));
    });
  }
  std::vector<net::HttpsResult> results;

 private:
  std::unique_ptr<net::HttpsExchange> inner_;
};

TEST(NetworkStatusPeersTest, TheHealthProbeAgainstANodeHttpsServer) {
  struct Case {
    std::string path;
    test::TestCertificate certificate = test::TestCertificate::loopback;
    std::string title;  // after three probes
  };
  for (const auto& c : std::vector<Case>{
           {"/echo", test::TestCertificate::loopback, "Best"},
           {"/status-204/", test::TestCertificate::loopback, "Best"},
           {"/status-404", test::TestCertificate::loopback, "Unavailable"},
           {"/status-302", test::TestCertificate::loopback, "Unavailable"},
           {"/silent", test::TestCertificate::loopback, "Unavailable"},
           {"/status-204", test::TestCertificate::otherName, "Unavailable"},
       }) {
    test::HttpsTestServer server(c.certificate);
    ManualEventLoop loop;
    auto client = std::make_unique<net::BeastHttpsClient>(
        net::BeastHttpsClient::Options{.trustedCertificates = server.caFile()});
    auto recording = std::make_unique<RecordingExchange>(
        std::make_unique<net::ThreadedHttpsExchange>(loop, std::move(client), "health-test"));
    RecordingExchange& exchange = *recording;
    LiveNetworkStatusModel model(loop, {.health = std::move(recording)});
    model.update(*Url::parse(server.origin() + c.path), false, true);
    for (std::size_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(loop.runUntil([&] { return exchange.results.size() == i; }, Seconds(60))) << c.path;
      loop.advance(LiveNetworkStatusModel::idleProbePeriod);
    }
    EXPECT_EQ(model.snapshot().quality.title, c.title) << c.path;
    if (c.path == "/echo") {
      ASSERT_TRUE(exchange.results[0].response);
      const Json echo = Json::parse(exchange.results[0].response->body);
      EXPECT_EQ(echo.at("url"), "/echo/healthz");
      EXPECT_EQ(echo.at("method"), "GET");
    }
  }
}

// A tunnel device as Tailscale's daemon makes it: carrier while its
// descriptor is open. Made on a thread inside the namespace.
UniqueFd openTunnel(const std::string& name) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return fd;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return UniqueFd();
  return fd;
}

TEST(NetworkStatusPeersTest, TheKernelPathAndTunnelInANetworkNamespace) {
  std::string why;
  auto ns = test::NetworkNamespace::create(&why);
  if (!ns) GTEST_SKIP() << why;
  struct Seen {
    std::string wired, lost, tunnel;
    std::optional<TailscaleStatus> tailscale;
    int tailscaleCalls = 0;
    std::string failure;
  };
  const Seen seen = ns->call([&] {
    Seen s;
    EventLoop loop;
    LiveNetworkStatusModel model(loop, {.paths = net::kernelPathMonitors(loop),
                                        .detectTailscale = [] { return TailscaleDetector::currentStatus(); }});
    model.onTailscaleBecameActive = [&] { ++s.tailscaleCalls; };
    model.update(std::nullopt, false, true);
    const auto title = [&] { return model.snapshot().quality.title; };
    std::string out;
    if (ns->run("ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
                "ip addr add 10.77.0.1/24 dev v0 && ip route add default via 10.77.0.2 dev v0",
                &out) != 0) {
      s.failure = "link set-up failed: " + out;
      return s;
    }
    loop.runUntil([&] { return model.snapshot().interface == "Ethernet"; }, Seconds(30));
    s.wired = model.snapshot().interface + " · " + title();

    ns->run("ip route del default");
    loop.runUntil([&] { return title() == "Offline"; }, Seconds(30));
    s.lost = model.snapshot().interface + " · " + title();

    const UniqueFd tunnel = openTunnel("tailscale0");
    if (!tunnel || ns->run("ip link set tailscale0 up && ip addr add 100.64.1.2/32 dev tailscale0", &out) != 0) {
      s.failure = "tunnel set-up failed: " + out;
      return s;
    }
    loop.runUntil([&] { return model.snapshot().tailscale.isActive; }, Seconds(30));
    // Later path updates find the same tunnel and call nothing more.
    ns->run("ip route add default via 10.77.0.2 dev v0");
    loop.runUntil([&] { return title() != "Offline"; }, Seconds(30));
    s.tailscale = model.snapshot().tailscale;
    return s;
  });
  ASSERT_EQ(seen.failure, "");
  EXPECT_EQ(seen.wired, "Ethernet · Checking");
  // The link is still there, but without a route nothing leaves.
  EXPECT_EQ(seen.lost, "Ethernet · Offline");
  ASSERT_TRUE(seen.tailscale);
  EXPECT_EQ(*seen.tailscale, (TailscaleStatus{.isActive = true, .ipv4 = "100.64.1.2", .interfaceName = "tailscale0"}));
  EXPECT_EQ(seen.tailscaleCalls, 1);
}

TEST(NetworkStatusPeersTest, NetworkManagersMeteredFlagReducesData) {
  if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
  test::StandInSystemBus bus;
  bus.addNetworkManager();
  ManualEventLoop loop;
  LiveNetworkStatusModel model(loop, {.metered = net::makeNetworkManagerMeteredWatch(loop, bus.address())});
  int changes = 0;
  model.onEnvironmentChange = [&] { ++changes; };
  const auto reduced = [&] { return model.snapshot().reducedData; };

  // Without the property (an older NetworkManager) nothing is metered.
  loop.runUntil([] { return false; }, Seconds(0.5));
  EXPECT_FALSE(reduced());
  // "yes", "guess no", "guess yes", as NetworkManager signals them.
  bus.setMetered(1);
  ASSERT_TRUE(loop.runUntil(reduced, Seconds(30)));
  bus.setMetered(4);
  ASSERT_TRUE(loop.runUntil([&] { return !reduced(); }, Seconds(30)));
  bus.setMetered(3);
  ASSERT_TRUE(loop.runUntil(reduced, Seconds(30)));
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace hx
