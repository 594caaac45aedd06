#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hx {
class EventLoop;
}

namespace hx::net {

// The network as a connection sees it: whether traffic can leave the machine
// and over which interfaces.
struct NetworkPath {
  enum class Status { satisfied, unsatisfied, requiresConnection };
  // "wifi", "cellular", "wiredEthernet", "loopback" or "other".
  struct Interface {
    std::string type;
    std::string name;
    friend bool operator==(const Interface&, const Interface&) = default;
  };

  Status status = Status::unsatisfied;
  // The interfaces that can carry traffic now, in no particular order.
  std::vector<Interface> interfaces;

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// "satisfied", "unsatisfied" or "requiresConnection".
const char* toString(NetworkPath::Status status);

// Watches the machine's network path. Created, started and dropped on one
// event loop; updates arrive there.
class PathMonitor {
 public:
  virtual ~PathMonitor() = default;
  // Delivers the current path soon after the call, then every path that
  // differs from the one delivered before. Nothing arrives after the monitor
  // is dropped.
  virtual void start(std::function<void(const NetworkPath&)> onUpdate) = 0;
};

// Makes a monitor; `label` names it in logs (the transport's endpoint).
using PathMonitorFactory = std::function<std::unique_ptr<PathMonitor>(const std::string& label)>;

// The path from the kernel's routing tables, watched over rtnetlink (links,
// addresses, routes). An interface counts while it is up, running and not
// the loopback, and holds an IPv4 address or an IPv6 address beyond its
// link; the path is satisfied while such an interface exists and a default
// route is set. Sockets are made in the network namespace of the thread that
// calls start().
PathMonitorFactory kernelPathMonitors(EventLoop& loop);

}  // namespace hx::net
