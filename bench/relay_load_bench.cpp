// HalvixRelay beside the Node test relay on the same load, each relay pinned
// to one CPU of its own (the clients run in this process, elsewhere):
//  - idle connections: the relay's resident memory per ready connection, at
//    1,000 and 10,000 hosts signed in (goal: at most 64 KiB);
//  - routed 1 KiB messages between a host and its device, 64 in flight per
//    pair, one pair (Arg 1) or one pair per client CPU, each on a thread of
//    its own (Arg 0), so that the clients outrun the relay's one CPU: the
//    rate, the 99th percentile of the round trip (kept under 50 ms), the
//    relay's CPU time per message, how busy its CPU was, and the rate that
//    CPU time per message comes to on a CPU kept busy (goal: 5 times the
//    Node relay's rate);
//  - HalvixRelay killed under 1,000 connections: the time until every one is
//    ready again (the clients' own back-off included).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/relay/relay_transport.h"
#include "core/base/random.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/relay/halvix_relay_process.h"
#include "tests/support/temp_folder.h"

namespace {

using hx::Seconds;

constexpr std::size_t kPayloadBytes = 1024;
constexpr std::size_t kInFlight = 64;
constexpr std::size_t kRoutedMessages = 60000;

// --- The relay process -----------------------------------------------------------------

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Resident memory in KiB.
double residentKiB(pid_t pid) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return 0;
}

// User and system CPU seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The child of this process whose command line holds `marker`.
pid_t childWith(const std::string& marker) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (dirent* entry = readdir(proc.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = readText("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (std::stoi(parent) != getpid()) continue;
    if (readText("/proc/" + name + "/cmdline").find(marker) != std::string::npos) return std::stoi(name);
  }
  throw std::runtime_error("no child process runs " + marker);
}

// The relay on the last CPU this process may use; the clients on the others.
// A relay started again takes the same CPU.
void pinApart(pid_t relay) {
  static int relayCpu = -1;
  dirent* entry = nullptr;
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  if (relayCpu < 0) {
    if (CPU_COUNT(&all) < 2) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all)) relayCpu = cpu;
  }
  const int last = relayCpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  // Every thread the relay has started (Node's helpers among them), not
  // only its first.
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir(("/proc/" + std::to_string(relay) + "/task").c_str()), closedir);
  while (tasks && (entry = readdir(tasks.get()))) {
    if (std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) {
      sched_setaffinity(std::stoi(entry->d_name), sizeof one, &one);
    }
  }
  sched_setaffinity(relay, sizeof one, &one);
  CPU_CLR(last, &all);
  sched_setaffinity(0, sizeof all, &all);
}

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Either relay, admitting every host, with HalvixRelay's per-address bound
// raised: every client of the load comes from 127.0.0.1.
struct LoadRelay {
  explicit LoadRelay(bool halvix) {
    raiseDescriptorLimit();
    if (halvix) {
      const auto config = folder / "relay.json";
      // Every client of the load comes from 127.0.0.1, and the routes come
      // as fast as the relay takes them: the limits of one source are lifted.
      std::ofstream(config) << R"({"limits": {"maxUnauthenticatedPerAddress": 20000, "maxConnections": 30000,
          "maxConnectionsPerSource": 30000, "newConnectionsPerMinute": 1000000,
          "inboundMessagesPerSecond": 10000000, "inboundBurstMessages": 10000000,
          "inboundBytesPerSecond": 1073741824, "inboundBurstBytes": 1073741824}})";
      ownRelay.emplace(hx::test::HalvixRelayProcess::Options{"open", {"--config", config.string()}});
      pid = ownRelay->pid();
    } else {
      nodeRelay.emplace();
      nodeRelay->control({{"op", "configure"}, {"logRoutes", false}});
      pid = childWith("fake_relay.mjs");
    }
    pinApart(pid);
  }
  std::string origin() const { return ownRelay ? ownRelay->origin() : nodeRelay->origin(); }
  hx::net::WebSocketOptions socketOptions() const {
    return ownRelay ? ownRelay->socketOptions() : nodeRelay->socketOptions();
  }
  void registerClient(const hx::RelayDevice& device) {
    if (ownRelay) {
      ownRelay->registerClient(device);
    } else {
      nodeRelay->registerClient(device);
    }
  }

  hx::test::TempFolder folder;
  std::optional<hx::test::HalvixRelayProcess> ownRelay;
  std::optional<hx::test::FakeRelay> nodeRelay;
  pid_t pid = 0;
};

// One signed-in endpoint of this process.
std::shared_ptr<hx::RelayTransport> transport(hx::EventLoop& loop, const LoadRelay& relay,
                                              const hx::crypto::P256PrivateKey& key, const hx::RelayDevice& device,
                                              const std::string& endpoint) {
  auto t = std::make_shared<hx::RelayTransport>(
      loop, hx::RelayCredentials{.service = *hx::Url::parse(relay.origin()), .device = device,
                                 .privateKey = key.rawRepresentation()},
      endpoint,
      hx::RelayTransport::Environment{.sockets = hx::net::makeWebSocketConnector(loop, relay.socketOptions()),
                                      .random = [] { return 0.5; }});
  t->start();
  return t;
}

bool allReady(const std::vector<std::shared_ptr<hx::RelayTransport>>& all) {
  return std::ranges::all_of(all, [](const auto& t) { return t->ready(); });
}

// `count` hosts signed in a few hundred at a time: ten thousand handshakes
// at once would keep this process's one loop busy past the relay's
// handshake time-out, and the retries would measure the clients. False when
// a batch does not get ready.
bool signInHosts(hx::EventLoop& loop, const LoadRelay& relay, std::size_t count,
                 std::vector<std::shared_ptr<hx::RelayTransport>>& hosts) {
  constexpr std::size_t kBatch = 250;
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = hx::crypto::P256PrivateKey::generate();
    hosts.push_back(
        transport(loop, relay, key, hx::RelayDevice::make("Host " + std::to_string(i), key.publicKey()), "desktop"));
    if ((i + 1) % kBatch == 0 || i + 1 == count) {
      if (!loop.runUntil([&] { return allReady(hosts); }, Seconds(120))) return false;
    }
  }
  return true;
}

// --- Idle connections ------------------------------------------------------------------------

void idleConnections(benchmark::State& state, bool halvix) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    LoadRelay relay(halvix);
    hx::EventLoop loop;
    const double before = residentKiB(relay.pid);
    std::vector<std::shared_ptr<hx::RelayTransport>> hosts;
    if (!signInHosts(loop, relay, count, hosts)) {
      state.SkipWithError("not every host signed in");
      return;
    }
    // Settle: the handshakes' buffers go back before the reading.
    loop.runUntil([] { return false; }, Seconds(2));
    state.counters["rss_kib_per_connection"] = (residentKiB(relay.pid) - before) / static_cast<double>(count);
    for (auto& t : hosts) t->stop();
  }
}
void BM_IdleConnectionsHalvixRelay(benchmark::State& state) { idleConnections(state, true); }
void BM_IdleConnectionsNodeRelay(benchmark::State& state) { idleConnections(state, false); }
BENCHMARK(BM_IdleConnectionsHalvixRelay)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleConnectionsNodeRelay)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

// --- Routed messages ----------------------------------------------------------------------------

// One host and its device on a loop and a thread of their own, the host
// keeping 64 messages in flight, each stamped with its sending time and
// sent straight back by the device. Several such pairs, one per CPU the
// clients have, so that the load outruns a relay held to one CPU.
struct RoutedPair {
  std::vector<double> latencies;
  hx::MonotonicTime finished{};
  std::string failure;
};

void runPair(LoadRelay& relay, std::mutex& registering, std::barrier<>& go, std::size_t messages, RoutedPair& result) {
  hx::EventLoop loop;
  const auto hostKey = hx::crypto::P256PrivateKey::generate();
  const auto hostRecord = hx::RelayDevice::make("Host", hostKey.publicKey());
  const auto deviceKey = hx::crypto::P256PrivateKey::generate();
  const auto deviceRecord = hx::RelayDevice::make("Device", deviceKey.publicKey(), hostRecord.id);
  auto host = transport(loop, relay, hostKey, hostRecord, "desktop");
  std::shared_ptr<hx::RelayTransport> device;
  if (!loop.runUntil([&] { return host->ready(); }, Seconds(60))) {
    result.failure = "no host";
  } else {
    {
      std::lock_guard lock(registering);
      relay.registerClient(deviceRecord);
    }
    device = transport(loop, relay, deviceKey, deviceRecord, "chat");
    if (!loop.runUntil([&] { return device->ready(); }, Seconds(60))) result.failure = "no device";
  }
  go.arrive_and_wait();
  if (!result.failure.empty()) return;

  hx::RelayMessage back("route");
  back.to = hostRecord.id;
  back.toEndpoint = "desktop";
  device->onMessage = [&](const hx::RelayMessage& m) {
    if (m.type != "route") return;
    back.payload = m.payload;
    device->send(back);
  };
  result.latencies.reserve(messages);
  std::size_t sent = 0;
  hx::RelayMessage out("route");
  out.to = deviceRecord.id;
  out.toEndpoint = "chat";
  hx::Bytes payload = hx::randomBytes(kPayloadBytes);
  const auto sendOne = [&] {
    const double now = hx::toSeconds(hx::MonotonicClock::now().time_since_epoch());
    std::memcpy(payload.data(), &now, sizeof now);
    out.payload = payload;
    host->send(out);
    ++sent;
  };
  host->onMessage = [&](const hx::RelayMessage& m) {
    if (m.type != "route" || !m.payload || m.payload->size() < sizeof(double)) return;
    double stamp = 0;
    std::memcpy(&stamp, m.payload->data(), sizeof stamp);
    result.latencies.push_back(hx::toSeconds(hx::MonotonicClock::now().time_since_epoch()) - stamp);
    if (sent < messages) sendOne();
  };
  for (std::size_t i = 0; i < kInFlight && sent < messages; ++i) sendOne();
  if (!loop.runUntil([&] { return result.latencies.size() == messages; }, Seconds(300))) {
    result.failure = "messages went missing";
  }
  result.finished = hx::MonotonicClock::now();
  host->stop();
  device->stop();
  loop.runUntil([] { return false; }, Seconds(0.2));
}

// The CPUs this process may use once the relay has one of its own.
std::size_t clientCpus() {
  cpu_set_t mine;
  sched_getaffinity(0, sizeof mine, &mine);
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&mine)));
}

void routedMessages(benchmark::State& state, bool halvix) {
  for (auto _ : state) {
    LoadRelay relay(halvix);
    // Arg 0: one pair per client CPU.
    const std::size_t pairs =
        state.range(0) > 0 ? static_cast<std::size_t>(state.range(0)) : std::min<std::size_t>(clientCpus(), 8);
    std::vector<RoutedPair> results(pairs);
    std::mutex registering;
    std::barrier<> go(static_cast<std::ptrdiff_t>(pairs + 1));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pairs; ++i) {
      threads.emplace_back(runPair, std::ref(relay), std::ref(registering), std::ref(go),
                           kRoutedMessages / pairs, std::ref(results[i]));
    }
    go.arrive_and_wait();
    const double cpuBefore = cpuSeconds(relay.pid);
    const auto start = hx::MonotonicClock::now();
    for (auto& thread : threads) thread.join();
    const double cpuAfter = cpuSeconds(relay.pid);
    std::vector<double> latencies;
    hx::MonotonicTime finished = start;
    for (const auto& result : results) {
      if (!result.failure.empty()) return state.SkipWithError(result.failure.c_str());
      latencies.insert(latencies.end(), result.latencies.begin(), result.latencies.end());
      finished = std::max(finished, result.finished);
    }
    const double elapsed = hx::toSeconds(finished - start);
    std::ranges::sort(latencies);
    const auto routed = static_cast<double>(latencies.size());
    state.counters["client_threads"] = static_cast<double>(pairs);
    state.counters["msgs_per_s"] = routed / elapsed;
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100] * 1000;
    // Each round trip is two routed messages through the relay.
    const double cpuPerMessage = (cpuAfter - cpuBefore) / (2.0 * routed);
    state.counters["relay_cpu_us_per_msg"] = cpuPerMessage * 1e6;
    // What the relay's one CPU would carry were it kept busy: its rate if
    // the clients, not the relay, are what holds the figure above back.
    state.counters["relay_capacity_msgs_per_s"] = 1.0 / (2.0 * cpuPerMessage);
    state.counters["relay_cpu_busy"] = (cpuAfter - cpuBefore) / elapsed;
  }
}
void BM_RoutedMessagesHalvixRelay(benchmark::State& state) { routedMessages(state, true); }
void BM_RoutedMessagesNodeRelay(benchmark::State& state) { routedMessages(state, false); }
BENCHMARK(BM_RoutedMessagesHalvixRelay)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RoutedMessagesNodeRelay)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// --- After a kill ----------------------------------------------------------------------------------

void BM_ReadyAgainAfterKillHalvixRelay(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    LoadRelay relay(true);
    hx::EventLoop loop;
    std::vector<std::shared_ptr<hx::RelayTransport>> hosts;
    if (!signInHosts(loop, relay, count, hosts)) return state.SkipWithError("not all ready");
    relay.ownRelay->stop(SIGKILL);
    loop.runUntil([&] { return std::ranges::none_of(hosts, [](const auto& t) { return t->ready(); }); }, Seconds(30));
    const auto start = hx::MonotonicClock::now();
    relay.ownRelay->start();
    pinApart(relay.ownRelay->pid());
    if (!loop.runUntil([&] { return allReady(hosts); }, Seconds(300))) return state.SkipWithError("not all back");
    state.counters["seconds_until_all_ready"] = hx::toSeconds(hx::MonotonicClock::now() - start);
    for (auto& t : hosts) t->stop();
  }
}
BENCHMARK(BM_ReadyAgainAfterKillHalvixRelay)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
