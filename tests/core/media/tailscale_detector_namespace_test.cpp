// The detector against interfaces the kernel really reports, in a network
// namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/media/tailscale_detector.h"
#include "tests/support/network_namespace.h"

namespace hx {
namespace {

// A tun device as the Linux daemon makes it; -1 when the kernel has none.
int openTunnel(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(TailscaleDetectorNamespace, FindsTheRunningTunnel) {
  std::string why;
  auto ns = test::NetworkNamespace::create(&why);
  if (!ns) GTEST_SKIP() << why;

  // A bridge-like interface named like the tunnel, carrying Tailscale addresses
  // of both families and listed first: not point-to-point, so never the tunnel.
  std::string output;
  ASSERT_EQ(ns->run("ip link add tailscale9 type veth peer name eth1 && "
                    "ip addr add 100.64.0.9/32 dev tailscale9 && "
                    "ip -6 addr add fd7a:115c:a1e0::9/128 dev tailscale9 nodad && "
                    "ip link set eth1 up && ip link set tailscale9 up && ip link set lo up",
                    &output),
            0)
      << output;

  const int tunnel = ns->call([] { return openTunnel("tailscale0"); });
  if (tunnel < 0) GTEST_SKIP() << "no tun device in this kernel (/dev/net/tun)";
  ASSERT_EQ(ns->run("ip addr add 100.101.102.103/32 dev tailscale0 && "
                    "ip -6 addr add fd7a:115c:a1e0:ab12:4843:cd96:6258:b240/128 dev tailscale0 "
                    "nodad && ip link set tailscale0 up",
                    &output),
            0)
      << output;

  const auto running = ns->call([] { return TailscaleDetector::currentStatus(); });
  EXPECT_EQ(running, (TailscaleStatus{true, "100.101.102.103",
                                      "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240", "tailscale0"}));

  // With the daemon gone the device stays but loses its carrier: no longer running.
  ASSERT_EQ(ioctl(tunnel, TUNSETPERSIST, 1), 0);
  close(tunnel);
  // The kernel's link watcher clears the running flag a moment later.
  TailscaleStatus stopped = running;
  for (int attempt = 0; attempt < 250 && stopped != TailscaleStatus{}; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopped = ns->call([] { return TailscaleDetector::currentStatus(); });
  }
  EXPECT_EQ(stopped, TailscaleStatus{});
  const auto records = ns->call([] { return TailscaleDetector::enumerateInterfaces(); });
  const auto tunnelRecord = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.name == "tailscale0" && r.address == "100.101.102.103";
  });
  ASSERT_NE(tunnelRecord, records.end());
  EXPECT_EQ(tunnelRecord->flags & (IFF_UP | IFF_POINTOPOINT | IFF_RUNNING),
            unsigned{IFF_UP | IFF_POINTOPOINT});
}

}  // namespace
}  // namespace hx
