// HalvixHost as a person runs it, measured from outside: the program's CPU
// time from /proc/<pid>/stat while it holds its relay connection and waits
// for a device (goal: under 1 % of one core). The host runs as in the
// end-to-end tests: private folders, a private Xvfb, logind's mock with an
// unlocked session and the Node relay as its official service.
//
// HX_HOST_BENCH_SECONDS sets the measured span (default 60 s). Build with the
// release preset: a sanitizer build says nothing about the shipped program.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "tests/host/app/halvix_host_process.h"
#include "tests/support/relay/fake_relay.h"
#include "tests/support/stand_in_system_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb_display.h"

namespace {

namespace fs = std::filesystem;

// User plus system CPU time of `pid` so far, in clock ticks: fields 14 and
// 15 of /proc/<pid>/stat, counted after the command's closing parenthesis
// (the command itself may hold spaces).
long long cpuTicks(pid_t pid) {
  const std::string stat = hx::readWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  if (stat.rfind(')') == std::string::npos) return 0;
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
}

double measuredSeconds() {
  const char* text = std::getenv("HX_HOST_BENCH_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 60.0;
  return seconds > 0 ? seconds : 60.0;
}

void BM_HostIdleWithRelayReady(benchmark::State& state) {
  if (!hx::test::XvfbDisplay::available() || !hx::test::StandInSystemBus::available()) {
    state.SkipWithError("needs Xvfb, dbus-daemon and python3-dbusmock");
    return;
  }
  hx::test::TempFolder home;
  hx::test::XvfbDisplay xvfb;
  hx::test::StandInSystemBus logind;
  logind.addSession("c1", "seat0", ::getuid(), true);
  hx::test::FakeRelay relay;
  fs::create_directories(home / "share/org.halvix.app");
  std::ofstream(home / "share/org.halvix.app/user-defaults.json")
      << hx::Json{{"HXServiceURL", relay.origin()}, {"gateway.address", relay.origin()}}.dump();
  const fs::path h = home.path();
  hx::test::HostProcess host(
      {
          {"HOME", h.string()},
          {"XDG_DATA_HOME", (h / "share").string()},
          {"XDG_CONFIG_HOME", (h / "config").string()},
          {"XDG_CACHE_HOME", (h / "cache").string()},
          {"XDG_RUNTIME_DIR", (h / "run").string()},
          {"XDG_SESSION_ID", "c1"},
          {"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"DISPLAY", xvfb.name()},
          {"SSL_CERT_FILE", relay.caFile().string()},
          {"DBUS_SYSTEM_BUS_ADDRESS", logind.address()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (h / "no-session-bus").string()},
      },
      {"--headless"}, h / "host-stderr.txt");
  host.waitForLine(std::regex("^status: Waiting for device$"));
  // Start-up work (the first invitation, the device list) settles first.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const double seconds = measuredSeconds();
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  double percent = 0;
  for (auto _ : state) {
    const long long before = cpuTicks(host.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = double(cpuTicks(host.pid()) - before) / double(ticksPerSecond);
    percent = 100.0 * used / elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["cpu_percent_of_one_core"] = percent;
  state.SetLabel(percent < 1.0 ? "goal met (< 1 %)" : "goal missed (< 1 %)");
  host.wait(SIGTERM);
}
BENCHMARK(BM_HostIdleWithRelayReady)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
