#include "tests/support/netns/nat_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/child_end.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx::test {
namespace {

// Namespaces are named "hx-test-<pid>-<n>" (network_namespace.cpp): one whose
// process is gone was left by a test that died before its clean-up. Only
// those older than ten minutes go, so that a test of another process that
// this one cannot see (another PID namespace) keeps its own.
void deleteAbandonedNamespaces() {
  namespace fs = std::filesystem;
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  const std::string listing = runCommand("ip netns list 2>/dev/null");
  const std::regex name("^hx-test-([0-9]+)-[0-9]+");
  std::istringstream lines(listing);
  std::string line;
  for (int seen = 0; seen < 10'000 && std::getline(lines, line); ++seen) {
    std::smatch match;
    if (!std::regex_search(line, match, name)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(match[1].str()));
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code error;
    const auto made = fs::last_write_time(fs::path("/run/netns") / match[0].str(), error);
    if (error || made > old) continue;
    runCommand("ip netns delete " + match[0].str() + " 2>&1");
  }
}

// A router's rules: masquerade whatever leaves by the WAN end; forward what
// comes from the LAN and goes out, and what belongs to a flow so started.
// What the WAN side starts towards the router itself is dropped too: taken
// in, its flow would hold the router's port, and the next flow out from the
// LAN on that port would get another one (a mapping per destination).
constexpr const char* kRouterRules = R"(table ip halvix_nat {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new drop
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
}
)";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in socketAddress(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

bool NatNetwork::build(const NetworkNamespace* space, const std::vector<std::string>& commands,
                       std::string* why) {
  for (const auto& command : commands) {
    std::string output;
    int status = 0;
    if (space) {
      status = space->run(command, &output);
    } else {
      output = runCommand(command + " 2>&1", &status);
    }
    if (status != 0) {
      if (why) *why = "`" + command + "` failed: " + output;
      return false;
    }
  }
  return true;
}

std::unique_ptr<NatNetwork> NatNetwork::create(std::string* why) {
  if (::geteuid() != 0) {
    if (why) *why = "the NAT networks need root (network namespaces and nftables)";
    return nullptr;
  }
  for (const char* program : {"/usr/sbin/ip", "/usr/sbin/nft"}) {
    if (::access(program, X_OK) != 0) {
      if (why) *why = std::string(program) + " is missing: run scripts/setup.sh (iproute2, nftables)";
      return nullptr;
    }
  }
  deleteAbandonedNamespaces();
  std::unique_ptr<NatNetwork> network(new NatNetwork());
  for (auto* slot : {&network->service_, &network->hostRouter_, &network->deviceRouter_,
                     &network->hostLan_, &network->deviceLan_}) {
    auto made = NetworkNamespace::create(why);
    if (!made) return nullptr;
    slot->emplace(std::move(*made));
  }
  const std::string service = network->service().name();
  const std::string hostRouter = network->hostRouter().name();
  const std::string deviceRouter = network->deviceRouter().name();
  const std::string hostLan = network->hostLan().name();
  const std::string deviceLan = network->deviceLan().name();

  TempFolder rules;
  std::ofstream(rules / "router.nft") << kRouterRules;
  const std::string rulesFile = (rules / "router.nft").string();

  // The cables, made inside the namespaces so that no name touches the
  // machine's own interfaces.
  if (!build(nullptr,
             {"ip -n " + service + " link add br0 type bridge",
              "ip -n " + service + " link add to-host type veth peer name wan netns " + hostRouter,
              "ip -n " + service + " link add to-device type veth peer name wan netns " +
                  deviceRouter,
              "ip -n " + hostRouter + " link add lan type veth peer name eth0 netns " + hostLan,
              "ip -n " + deviceRouter + " link add lan type veth peer name eth0 netns " +
                  deviceLan},
             why)) {
    return nullptr;
  }
  const auto up = [](const std::string& device) { return "ip link set " + device + " up"; };
  const bool built =
      build(&network->service(),
            {up("lo"), "ip link set to-host master br0", "ip link set to-device master br0",
             up("to-host"), up("to-device"), up("br0"),
             std::string("ip addr add ") + kServiceAddress + "/24 dev br0"},
            why) &&
      build(&network->hostRouter(),
            {up("lo"), std::string("ip addr add ") + kHostPublicAddress + "/24 dev wan",
             "ip addr add 192.168.10.1/24 dev lan", up("wan"), up("lan"),
             std::string("ip route add 192.168.20.0/24 via ") + kDevicePublicAddress,
             "sysctl -qw net.ipv4.ip_forward=1", "nft -f " + rulesFile},
            why) &&
      build(&network->deviceRouter(),
            {up("lo"), std::string("ip addr add ") + kDevicePublicAddress + "/24 dev wan",
             "ip addr add 192.168.20.1/24 dev lan", up("wan"), up("lan"),
             std::string("ip route add 192.168.10.0/24 via ") + kHostPublicAddress,
             "sysctl -qw net.ipv4.ip_forward=1", "nft -f " + rulesFile},
            why) &&
      build(&network->hostLan(),
            {up("lo"), std::string("ip addr add ") + kHostAddress + "/24 dev eth0", up("eth0"),
             "ip route add default via 192.168.10.1"},
            why) &&
      build(&network->deviceLan(),
            {up("lo"), std::string("ip addr add ") + kDeviceAddress + "/24 dev eth0", up("eth0"),
             "ip route add default via 192.168.20.1"},
            why);
  if (!built) return nullptr;
  return network;
}

NatNetwork::~NatNetwork() {
  for (const pid_t child : children_) endChild(child, SIGTERM, 5000);
}

pid_t NatNetwork::start(const NetworkNamespace& space, const std::vector<std::string>& arguments,
                        const std::filesystem::path& log) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = space.call([&]() -> pid_t {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    return pid;
  });
  if (child < 0) throw std::runtime_error("cannot start " + arguments.front() + " in " + space.name());
  children_.push_back(child);
  return child;
}

void NatNetwork::end(pid_t child) {
  const auto kept = std::ranges::find(children_, child);
  if (kept == children_.end()) return;
  children_.erase(kept);
  endChild(child, SIGTERM, 5000);
}

std::optional<std::string> NatNetwork::tcpArrival(const NetworkNamespace& from,
                                                  const NetworkNamespace& to,
                                                  const std::string& address, int limitMs) {
  Fd listener{to.call([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = socketAddress(address, 0);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
                    ::listen(fd, 4) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  })};
  if (listener.fd < 0) throw std::runtime_error("cannot listen on " + address + " in " + to.name());
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const int port = ntohs(bound.sin_port);

  Fd client{from.call([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in a = socketAddress(address, port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    return fd;
  })};
  if (client.fd < 0) return std::nullopt;
  pollfd connected{client.fd, POLLOUT, 0};
  if (::poll(&connected, 1, limitMs) != 1) return std::nullopt;
  int error = 0;
  socklen_t errorLength = sizeof error;
  ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
  if (error != 0) return std::nullopt;
  pollfd incoming{listener.fd, POLLIN, 0};
  if (::poll(&incoming, 1, limitMs) != 1) return std::nullopt;
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  Fd accepted{::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC)};
  if (accepted.fd < 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text);
}

}  // namespace hx::test
