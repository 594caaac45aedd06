// HalvixHost as a person runs it, measured from outside. The host runs as in
// the end-to-end tests (tests/support/host/host_user_session.h): private folders,
// a private Xvfb, logind's mock with an unlocked session and the Node relay
// as its official service. The device is the relay device in Node, paired
// by the code `pair` prints, with an engine of this process as its media
// end: it answers the host's offer of an `automatic` 1920 x 1080 session
// (H.265) and decodes with DesktopHEVCDecoder.
//
//  - Glass to glass through the whole host: the stamped 1080p screen of
//    glass_to_glass_bench (bench/glass_to_glass_road.h) drawn on the host's
//    display at 30 fps, each frame's number read back from the device's
//    decoded picture. p50/p95 beside that benchmark's in-process road and
//    bare libx265 on the same pictures, run here too. Goal: the host's p50
//    at most the in-process p50 + 2 ms.
//  - The host's CPU time from /proc/<pid>/stat: with its relay connection
//    and no session (goal: under 1 % of one core), and with a session at a
//    still screen (goal: under 5 %).
//
// HX_HOST_BENCH_SECONDS sets each CPU span (default 60 s). Build with the
// release preset: a sanitizer build says nothing about the shipped program.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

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
#include "core/protocol/session_message.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/library_leak_suppressions.h"
#include "tests/support/webrtc_peer_call.h"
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
  HostUnderBench() : factory_(webrtc::makeGstPeerConnectionFactory(loop_)) {
    world_.startHost();
    // Start-up work (the first invitation, the device list) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~HostUnderBench() { world_.host().wait(SIGTERM); }

  pid_t pid() { return world_.host().pid(); }
  const std::string& displayName() { return world_.xvfb().name(); }

  // Pairs the device, asks for an `automatic` mirror session at 1920 x 1080
  // and carries the signals until the engine holds the host's video track,
  // then feeds the track to receiver() from a fresh key frame. False when
  // no video came.
  bool openSession() {
    world_.pairDevice(&loop_);
    SessionRequest request;
    request.display = DisplayConfiguration{.logicalWidth = kWidth, .logicalHeight = kHeight};
    request.transportMode = DesktopTransportMode::direct;
    request.directMediaOnly = true;
    request.placement = DesktopPlacement::mirror;
    request.compression = VideoCompression::automatic;
    const auto offer = world_.startSession(request);
    receiver_ = std::make_unique<Receiver>(loop_, webrtc::VideoCodec{"H265", {}});
    viewer_ = std::make_unique<test::EngineEnd>(loop_, *factory_);
    viewer_->setRemote({webrtc::SdpType::offer, offer.sdp});
    const auto answer = viewer_->createAnswer();
    viewer_->setLocal(answer);
    world_.sendAnswer(answer.sdp);
    // The control channel carries the device's heartbeat once it is open.
    world_.heartbeat = [this] { sendOnControl(SessionMessage::Heartbeat{}); };
    const bool flowing = run(
        [&] {
          for (const auto& ice : world_.hostCandidates()) {
            viewer_->pc().addIceCandidate({ice.sdp, ice.mid, ice.index}, nullptr);
          }
          for (const auto& c : viewer_->candidates) world_.sendCandidate({c.sdp, c.mid, c.mlineIndex});
          viewer_->candidates.clear();
          return viewer_->connected() && !viewer_->tracks.empty() && control() != nullptr;
        },
        test::kHostAnswerLimitMs / 1000.0);
    if (!flowing) return false;
    Receiver& receiver = *receiver_;
    viewer_->tracks.front()->setSink([&receiver](const webrtc::ReceivedVideoFrame& frame) { receiver.take(frame); });
    // The key frame that opened the track went by before the sink was set;
    // the device asks for another, and says it decodes.
    sendOnControl(SessionMessage::RequestVideoRefresh{});
    run([&] { return !receiver.arrivals().empty(); }, 10);
    sendOnControl(SessionMessage::DecodedFrame{});
    return !receiver.arrivals().empty();
  }

  // Runs the engine's loop until `done` holds or `seconds` pass, keeping the
  // device's signal channel and session alive.
  bool run(const std::function<bool()>& done, double seconds) {
    return loop_.runUntil(
        [&] {
          world_.keepAlive();
          return done();
        },
        Seconds(seconds));
  }

  // The device's decoder, once a session was opened.
  Receiver& receiver() { return *receiver_; }

 private:
  std::shared_ptr<webrtc::DataChannel> control() {
    if (!viewer_) return nullptr;
    for (const auto& channel : viewer_->openedByPeer) {
      if (channel->label() == "control-v1" && channel->state() == webrtc::DataChannelState::open) return channel;
    }
    return nullptr;
  }

  void sendOnControl(const SessionMessage& message) {
    if (const auto channel = control()) channel->send(bytesOf(message.dataChannelText()));
  }

  // The device and the engine run on this loop; the engine goes first.
  EventLoop loop_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  test::HostUserSession world_;
  std::unique_ptr<Receiver> receiver_;
  // The engine feeds the receiver from its own threads until it is gone.
  std::unique_ptr<test::EngineEnd> viewer_;
};

// The host's CPU over the measured span, as a share of one core.
void reportCpu(benchmark::State& state, pid_t pid, const std::function<void(double)>& spend, double goal) {
  const double seconds = measuredSeconds();
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  double percent = 0;
  for (auto _ : state) {
    const long long before = cpuTicks(pid);
    const auto start = std::chrono::steady_clock::now();
    spend(seconds);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

bool skipWithoutHost(benchmark::State& state) {
  const std::string missing = test::HostUserSession::missing();
  if (!missing.empty()) state.SkipWithError(missing.c_str());
  return !missing.empty();
}

void BM_HostIdleWithRelayReady(benchmark::State& state) {
  if (skipWithoutHost(state)) return;
  guarded(state, [&] {
    HostUnderBench host;
    reportCpu(
        state, host.pid(), [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
        1.0);
  });
}
BENCHMARK(BM_HostIdleWithRelayReady)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HostSessionAtStillScreen(benchmark::State& state) {
  if (skipWithoutHost(state)) return;
  guarded(state, [&] {
    HostUnderBench host;
    if (!host.openSession()) {
      state.SkipWithError("no video reached the device");
      return;
    }
    // What the first pictures set off (key frames, rate control) settles.
    host.run([] { return false; }, 3);
    const std::size_t before = host.receiver().arrivals().size();
    reportCpu(state, host.pid(), [&](double seconds) { host.run([] { return false; }, seconds); }, 5.0);
    // A still screen sends (next to) nothing.
    state.counters["frames_decoded"] = double(host.receiver().arrivals().size() - before);
  });
}
BENCHMARK(BM_HostSessionAtStillScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
