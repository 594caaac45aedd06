#pragma once

// Two private networks behind NAT routers and a public-looking service
// network between them, made of network namespaces of the test's own:
//
//   host LAN 192.168.10.0/24       device LAN 192.168.20.0/24
//   host 192.168.10.2              device 192.168.20.2
//        |                              |
//   router 192.168.10.1            router 192.168.20.1
//          203.0.113.20 ---+--- 203.0.113.30
//                          |
//                   service 203.0.113.10 (a bridge the routers' WAN ends join)
//
// Each router masquerades what leaves its WAN end and forwards only from its
// LAN out, and what belongs to flows so started; it takes no new flow from
// the WAN side itself. The routers know the way to
// the other LAN, so only the NAT and its filter keep the two apart.
// Everything lives in the namespaces (addresses from the documentation
// ranges and private ones): nothing reaches the machine's own networks.
//
// Needs root, iproute2 and nftables; create() says what is missing. The
// namespaces (and the veth pairs in them) are deleted when the object goes,
// after the children started in them have ended; namespaces left over ten
// minutes ago by a test process that died are deleted at the next create().

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/network_namespace.h"

namespace hx::test {

class NatNetwork {
 public:
  static constexpr const char* kServiceAddress = "203.0.113.10";
  static constexpr const char* kHostPublicAddress = "203.0.113.20";
  static constexpr const char* kDevicePublicAddress = "203.0.113.30";
  static constexpr const char* kHostAddress = "192.168.10.2";
  static constexpr const char* kDeviceAddress = "192.168.20.2";

  // Nothing when the networks cannot be made here; *why says what failed.
  static std::unique_ptr<NatNetwork> create(std::string* why);
  ~NatNetwork();
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;

  const NetworkNamespace& service() const { return *service_; }
  const NetworkNamespace& hostRouter() const { return *hostRouter_; }
  const NetworkNamespace& deviceRouter() const { return *deviceRouter_; }
  const NetworkNamespace& hostLan() const { return *hostLan_; }
  const NetworkNamespace& deviceLan() const { return *deviceLan_; }

  // Starts `arguments` (a program's path first) in `space`, its standard
  // output and error appended to `log`; it is ended (SIGTERM, then SIGKILL
  // after 5 s) when end() names it or the network goes.
  pid_t start(const NetworkNamespace& space, const std::vector<std::string>& arguments,
              const std::filesystem::path& log);
  void end(pid_t child);

  // The address a TCP connection from `from` to a listener on `address` in
  // `to` arrives from, as the listener sees it; nothing when no connection is
  // made within `limitMs`.
  static std::optional<std::string> tcpArrival(const NetworkNamespace& from,
                                               const NetworkNamespace& to,
                                               const std::string& address, int limitMs);

 private:
  NatNetwork() = default;
  // Runs the commands in `space` (or the test's own namespace when null);
  // false with *why on the first that fails.
  static bool build(const NetworkNamespace* space, const std::vector<std::string>& commands,
                    std::string* why);

  std::optional<NetworkNamespace> service_;
  std::optional<NetworkNamespace> hostRouter_;
  std::optional<NetworkNamespace> deviceRouter_;
  std::optional<NetworkNamespace> hostLan_;
  std::optional<NetworkNamespace> deviceLan_;
  std::vector<pid_t> children_;
};

}  // namespace hx::test
