#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/route.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/net/path_monitor.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/log.h"
#include "platform/runtime/unique_fd.h"

namespace hx::net {
namespace {

const Logger& log() {
  static const Logger logger("net.path");
  return logger;
}

bool isUsableAddress(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) return true;
  if (address->sa_family != AF_INET6) return false;
  const auto& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  return !IN6_IS_ADDR_LINKLOCAL(&v6) && !IN6_IS_ADDR_LOOPBACK(&v6);
}

bool isWireless(const std::string& name) {
  UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  iwreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ioctl(probe.get(), SIOCGIWNAME, &request) == 0;
}

// Mobile broadband modems name themselves in sysfs ("DEVTYPE=wwan"),
// whatever link type their driver reports (Ethernet-like or raw IP).
bool isCellular(const std::string& name) {
  std::ifstream uevent("/sys/class/net/" + name + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line == "DEVTYPE=wwan") return true;
  }
  return false;
}

std::string interfaceType(const std::string& name, unsigned short hardwareType) {
  if (hardwareType == ARPHRD_LOOPBACK) return "loopback";
  if (name.find('/') == std::string::npos && isCellular(name)) return "cellular";
  if (hardwareType == ARPHRD_ETHER) return isWireless(name) ? "wifi" : "wiredEthernet";
  return "other";
}

// Whether a table of /proc/<thread>/net holds an active default route:
// IPv4 rows "Iface Destination Gateway Flags RefCnt Use Metric Mask ...",
// IPv6 rows "dest prefixlen src srclen nexthop metric refcnt use flags iface".
bool hasDefaultRoute() {
  {
    std::ifstream table("/proc/thread-self/net/route");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
      std::istringstream row(line);
      std::string iface, destination, gateway, flags, refs, use, metric, mask;
      row >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask;
      const unsigned long bits = std::strtoul(flags.c_str(), nullptr, 16);
      if (destination == "00000000" && mask == "00000000" && (bits & RTF_UP) && !(bits & RTF_REJECT)) {
        return true;
      }
    }
  }
  std::ifstream table("/proc/thread-self/net/ipv6_route");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags, iface;
    row >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >>
        flags >> iface;
    const unsigned long bits = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination == std::string(32, '0') && prefix == "00" && iface != "lo" && (bits & RTF_UP) &&
        !(bits & RTF_REJECT)) {
      return true;
    }
  }
  return false;
}

NetworkPath currentPath() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    log().warning(std::string("cannot list interfaces: ") + std::strerror(errno));
    return {};
  }
  struct Seen {
    unsigned flags = 0;
    unsigned short hardwareType = 0xFFFF;
    bool addressed = false;
  };
  std::map<std::string, Seen> seen;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    Seen& s = seen[entry->ifa_name];
    s.flags = entry->ifa_flags;
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_PACKET) {
      s.hardwareType = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)->sll_hatype;
    }
    if (isUsableAddress(entry->ifa_addr)) s.addressed = true;
  }
  freeifaddrs(list);

  NetworkPath path;
  for (const auto& [name, s] : seen) {
    const bool usable = (s.flags & IFF_UP) && (s.flags & IFF_RUNNING) && !(s.flags & IFF_LOOPBACK) &&
                        s.addressed;
    if (usable) path.interfaces.push_back({interfaceType(name, s.hardwareType), name});
  }
  path.status = !path.interfaces.empty() && hasDefaultRoute() ? NetworkPath::Status::satisfied
                                                              : NetworkPath::Status::unsatisfied;
  return path;
}

class KernelPathMonitor final : public PathMonitor {
 public:
  KernelPathMonitor(EventLoop& loop, std::string label) : loop_(loop), label_(std::move(label)) {}

  void start(std::function<void(const NetworkPath&)> onUpdate) override {
    onUpdate_ = std::move(onUpdate);
    socket_ = UniqueFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                        RTMGRP_IPV6_ROUTE;
    if (!socket_ ||
        bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      log().warning("path monitor " + label_ + ": no routing notifications: " + std::strerror(errno));
      socket_ = UniqueFd();
    } else {
      watch_ = loop_.watch(socket_.get(), FdEvents::readable,
                           lifetime_.guard([this](FdEvents) { changed(); }));
    }
    loop_.post(lifetime_.guard([this] { deliver(); }));
  }

 private:
  void changed() {
    char buffer[16384];
    for (;;) {
      const ssize_t n = recv(socket_.get(), buffer, sizeof buffer, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      // ENOBUFS: notifications were lost; the table is read whole anyway.
      if (n < 0 && errno == ENOBUFS) continue;
      break;
    }
    deliver();
  }

  void deliver() {
    NetworkPath path = currentPath();
    std::ranges::sort(path.interfaces, {}, [](const auto& i) { return std::tie(i.name, i.type); });
    if (last_ == path) return;
    last_ = path;
    if (onUpdate_) onUpdate_(path);
  }

  EventLoop& loop_;
  std::string label_;
  std::function<void(const NetworkPath&)> onUpdate_;
  UniqueFd socket_;
  FdWatch watch_;
  std::optional<NetworkPath> last_;
  Lifetime lifetime_;
};

}  // namespace

const char* toString(NetworkPath::Status status) {
  switch (status) {
    case NetworkPath::Status::satisfied:
      return "satisfied";
    case NetworkPath::Status::unsatisfied:
      return "unsatisfied";
    case NetworkPath::Status::requiresConnection:
      return "requiresConnection";
  }
  return "unsatisfied";
}

PathMonitorFactory kernelPathMonitors(EventLoop& loop) {
  return [&loop](const std::string& label) -> std::unique_ptr<PathMonitor> {
    return std::make_unique<KernelPathMonitor>(loop, label);
  };
}

}  // namespace hx::net
