// HalvixHost as a person runs it, measured from outside. The host runs as in
// the end-to-end tests (tests/support/host/host_user_session.h): private folders,
// a private Xvfb, logind's mock with an unlocked session and the Node relay
// as its official service. The device is the relay device in Node, paired
// by the code `pair` prints, with an engine of this process as its media
// end: it answers the host's offer of a 1920 x 1080 session, `automatic`
// (H.265, decoded with DesktopHEVCDecoder) or `compatible` (H.264).
//
//  - Glass to glass through the whole host: the stamped 1080p screen of
//    glass_to_glass_bench (bench/glass_to_glass_road.h) drawn on the host's
//    display at 30 fps, each frame's number read back from the device's
//    decoded picture. p50/p95 beside that benchmark's in-process road and
//    bare libx265 on the same pictures, run here too. Goal: the host's p50
//    at most the in-process p50 + 2 ms.
//  - The host's CPU time from /proc/<pid>/stat: with its relay connection
//    and no session (goal: under 1 % of one core), and with an H.265 and an
//    H.264 session at a still screen showing the stamped picture (goal: at
//    most 3 % each, while a picture still reaches the device every 0.5 s);
//    the same beside it on a GNOME Wayland desktop (a headless mutter
//    session showing the Wayland test client's still pattern).
//
// HX_HOST_BENCH_SECONDS sets each CPU span (default 60 s). Build with the
// release preset: a sanitizer build says nothing about the shipped program.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/glass_to_glass_road.h"
#include "core/base/posix_file.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/host/host_video_viewer.h"
#include "tests/support/wayland/wayland_test_client.h"
#include "tests/support/x_drawing_client.h"

namespace {

using namespace hx;
using namespace hx::bench;

// User plus system CPU time of `pid` so far, in clock ticks: fields 14 and
// 15 of /proc/<pid>/stat, counted after the command's closing parenthesis
// (the command itself may hold spaces).
long long cpuTicks(pid_t pid) {
  const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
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

// The host with its relay ready, and once asked, a session with the device.
// Every benchmark starts its own.
class HostUnderBench {
 public:
  explicit HostUnderBench(test::HostUserSession::Desktop desktop = test::HostUserSession::Desktop::x11)
      : factory_(webrtc::makeGstPeerConnectionFactory(loop_)), world_({}, desktop), viewer_(world_, loop_, *factory_) {
    // A Wayland desktop shows the test client's still pattern.
    if (desktop == test::HostUserSession::Desktop::gnomeWayland) {
      waylandClient_ = std::make_unique<test::WaylandTestClient>(world_.wayland());
    }
    world_.startHost();
    // Start-up work (the first invitation, the device list) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~HostUnderBench() { world_.host().wait(SIGTERM); }

  pid_t pid() { return world_.host().pid(); }
  const std::string& displayName() { return world_.xvfb().name(); }

  // A session with `compression` whose video feeds receiver(); false when
  // no video came.
  bool openSession(VideoCompression compression = VideoCompression::automatic) {
    const char* codec = compression == VideoCompression::compatible ? "H264" : "H265";
    receiver_ = std::make_unique<Receiver>(loop_, webrtc::VideoCodec{codec, {}});
    Receiver& receiver = *receiver_;
    return viewer_.open(compression, [&receiver](const webrtc::ReceivedVideoFrame& frame) {
      receiver.take(frame);
    }) && run([&] { return !receiver.arrivals().empty(); }, 10);
  }

  bool run(const std::function<bool()>& done, double seconds) { return viewer_.run(done, seconds); }

  // The device's decoder, once a session was opened.
  Receiver& receiver() { return *receiver_; }

 private:
  // The device and the engine run on this loop; the engine goes first.
  EventLoop loop_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  test::HostUserSession world_;
  std::unique_ptr<test::WaylandTestClient> waylandClient_;
  std::unique_ptr<Receiver> receiver_;
  // The engine feeds the receiver from its own threads until it is gone.
  test::HostVideoViewer viewer_;
};

// The host's CPU over the measured span, as a share of one core.
void reportCpu(benchmark::State& state, pid_t pid, const std::function<void(double)>& spend,
               double goal) {
  const double seconds = measuredSeconds();
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  double percent = 0;
  for (auto _ : state) {
    const long long before = cpuTicks(pid);
    const auto start = std::chrono::steady_clock::now();
    spend(seconds);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = double(cpuTicks(pid) - before) / double(ticksPerSecond);
    percent = 100.0 * used / elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["cpu_percent_of_one_core"] = percent;
  std::ostringstream label;
  label << (percent < goal ? "goal met" : "goal missed") << " (< " << goal << " %)";
  state.SetLabel(label.str());
}

// Runs a benchmark's body; a set-up that fails skips it with what went wrong.
void guarded(benchmark::State& state, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

bool skipWithoutHost(benchmark::State& state,
                     test::HostUserSession::Desktop desktop = test::HostUserSession::Desktop::x11) {
  const std::string missing = test::HostUserSession::missing(desktop);
  if (!missing.empty()) state.SkipWithError(missing.c_str());
  return !missing.empty();
}

void BM_HostIdleWithRelayReady(benchmark::State& state) {
  if (skipWithoutHost(state)) return;
  guarded(state, [&] {
    HostUnderBench host;
    reportCpu(
        state, host.pid(),
        [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
        1.0);
  });
}
BENCHMARK(BM_HostIdleWithRelayReady)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The still-screen measurement on the session `host` opens.
void measureStillScreen(benchmark::State& state, HostUnderBench& host, VideoCompression compression) {
  if (!host.openSession(compression)) {
    state.SkipWithError("no video reached the device");
    return;
  }
  // What the first pictures set off (key frames, rate control) settles.
  host.run([] { return false; }, 3);
  const std::size_t before = host.receiver().arrivals().size();
  reportCpu(
      state, host.pid(), [&](double seconds) { host.run([] { return false; }, seconds); }, 3.0);
  // A still screen still sends a picture every 0.5 s.
  const auto arrivals = host.receiver().arrivals();
  state.counters["frames_decoded"] = double(arrivals.size() - before);
  double longestGap = 0;
  for (std::size_t i = before + 1; i < arrivals.size(); ++i)
    longestGap = std::max(longestGap, arrivals[i].decodedAt - arrivals[i - 1].decodedAt);
  state.counters["longest_gap_ms"] = longestGap;
}

void BM_HostSessionAtStillScreen(benchmark::State& state, VideoCompression compression) {
  if (skipWithoutHost(state)) return;
  guarded(state, [&] {
    HostUnderBench host;
    test::XDrawingClient painter(host.displayName());
    painter.paintBackground(kBackground);
    painter.fillAll(painter.root(), scene(0));
    measureStillScreen(state, host, compression);
  });
}

// The same on a GNOME Wayland desktop, beside the X11 one in the same run:
// the compositor's screen cast sends no frame at a still screen.
void BM_HostSessionAtStillWaylandScreen(benchmark::State& state, VideoCompression compression) {
  if (skipWithoutHost(state, test::HostUserSession::Desktop::gnomeWayland)) return;
  guarded(state, [&] {
    HostUnderBench host(test::HostUserSession::Desktop::gnomeWayland);
    measureStillScreen(state, host, compression);
  });
}
BENCHMARK_CAPTURE(BM_HostSessionAtStillWaylandScreen, h265, VideoCompression::automatic)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostSessionAtStillWaylandScreen, h264, VideoCompression::compatible)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostSessionAtStillScreen, h265, VideoCompression::automatic)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HostSessionAtStillScreen, h264, VideoCompression::compatible)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_HostGlassToGlass1080p30(benchmark::State& state) {
  if (skipWithoutHost(state)) return;
  guarded(state, [&] {
    for (auto _ : state) {
      double hostP50 = 0;
      {
        HostUnderBench host;
        test::XDrawingClient painter(host.displayName());
        painter.paintBackground(kBackground);
        painter.fillAll(painter.root(), scene(0));
        if (!host.openSession()) {
          state.SkipWithError("no video reached the device");
          break;
        }
        const int total = kWarmupFrames + kMeasuredFrames;
        FrameDrawer drawer(painter, total);
        host.run([&] { return drawer.done(); }, total / kFps + 30);
        const std::vector<double> drawnAt = drawer.finish();
        host.run([&] { return lastFrameDecoded(host.receiver().arrivals()); }, 5);
        const auto times = glassToGlassTimes(host.receiver().arrivals(), drawnAt);
        hostP50 = percentile(times, 0.5);
        state.counters["p50_ms"] = hostP50;
        state.counters["p95_ms"] = percentile(times, 0.95);
        state.counters["frames_measured"] = double(times.size());
      }
      // The same road in one process, and x265 alone, on the same pictures.
      const RoadTimes road = inProcessRoad(RoadCodec::h265);
      const double inProcessP50 = percentile(road.glassToGlass, 0.5);
      const auto bare = bareEncodeTimes(kWarmupFrames, kMeasuredFrames, false);
      state.counters["in_process_p50_ms"] = inProcessP50;
      state.counters["in_process_p95_ms"] = percentile(road.glassToGlass, 0.95);
      state.counters["bare_encode_p50_ms"] = percentile(bare, 0.5);
      state.counters["bare_encode_p95_ms"] = percentile(bare, 0.95);
      state.counters["goal_ms"] = inProcessP50 + 2;
      state.SetLabel(hostP50 <= inProcessP50 + 2 ? "goal met (p50 <= in-process p50 + 2 ms)"
                                                 : "goal missed (p50 <= in-process p50 + 2 ms)");
    }
  });
}
BENCHMARK(BM_HostGlassToGlass1080p30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
