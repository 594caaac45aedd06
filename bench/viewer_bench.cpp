// The viewer's road for each codec, on 1080p clips: from an access unit
// given to the viewer's track sink (DesktopVideoReceiver) to its picture
// swapped onto the screen by the video surface, beside libavcodec
// decoding the same clip alone in the same run, with the decoder settings
// the viewer uses. The surface runs on a private Xvfb (OpenGL through
// Mesa's software renderer). Goal: the road's p50 at most the bare decode's
// p50 + 3 ms.
//
// Beside the road's p50, the p50 of each of its stages: decode (unit given
// to the picture leaving the decoder), hand-off (to the GUI thread), paint
// request (the surface took the picture until its paint began, less any
// upload between), upload (the planes into textures, or on a software
// renderer the picture scaled and converted for them), paint (less any
// upload in it), swap (paint done until the picture was swapped onto its
// window) and screen (until the X server has done all that was asked of it
// by then: the road's end, as a put of the picture may still be queued
// when the swap returns), and the process's CPU time per frame.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/loop_thread.h"
#include "platform/runtime/manual_event_loop.h"
#include "remote/viewer/desktop_video_receiver.h"
#include "remote/viewer/qt/desktop_frame_sink.h"
#include "remote/viewer/qt/desktop_video_surface.h"
#include "tests/support/encoded_video_clip.h"
#include "tests/support/test_pictures.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 60;
constexpr auto kLongestWait = std::chrono::seconds(5);

const test::EncodedClip& clipOf(const std::string& codec) {
  static std::map<std::string, test::EncodedClip> clips;
  auto found = clips.find(codec);
  if (found == clips.end()) found = clips.emplace(codec, test::encodedClip(codec, kWidth, kHeight, kFrames, kFrames)).first;
  return found->second;
}

// The GUI on a private Xvfb, with the surface shown at half the clip's size.
struct Screen {
  Screen() {
    display.setAsDefault();
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
    application = std::make_unique<QApplication>(argc, argv);
    surface = std::make_unique<DesktopVideoSurface>();
    surface->resize(kWidth / 2, kHeight / 2);
    surface->show();
    // A first picture makes the surface's OpenGL context before the runs,
    // and with it what Qt keeps for it until after this screen is gone.
    bool shown = false;
    surface->awaitNextPicture([&] { shown = true; });
    surface->sink()->renderFrame(
        DesktopFrame::of(std::make_shared<test::MemoryPicture>(PixelBuffer::Format::i420, 64, 36), 0));
    QElapsedTimer waited;
    waited.start();
    while (!shown && waited.elapsed() < 10000) QApplication::processEvents();
  }

  static Screen& shared() {
    static Screen screen;
    return screen;
  }

  int argc = 1;
  char name[16] = "viewer_bench";
  char* argv[2] = {name, nullptr};
  test::XvfbDisplay display;
  std::unique_ptr<QApplication> application;
  std::unique_ptr<DesktopVideoSurface> surface;
};

// Milliseconds at the given rank (0..1) of the sorted samples.
double percentile(std::vector<double> samples, double rank) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(rank * static_cast<double>(samples.size() - 1) + 0.5)];
}

void report(benchmark::State& state, const std::vector<double>& latencies) {
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
}

double milliseconds(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

double processCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Each stage's samples, one per frame shown.
struct Stages {
  std::vector<double> decode, handOff, paintRequest, upload, paint, swap, screen, cpu;

  void add(Clock::time_point started, Clock::time_point decoded, const DesktopVideoSurface::Timeline& shown,
           Clock::time_point onScreen) {
    const double upload = milliseconds(shown.uploaded - shown.uploadStarted);
    const bool uploadedInPaint = shown.uploadStarted >= shown.paintStarted;
    decode.push_back(milliseconds(decoded - started));
    handOff.push_back(milliseconds(shown.arrived - decoded));
    this->upload.push_back(upload);
    paintRequest.push_back(milliseconds(shown.paintStarted - shown.arrived) - (uploadedInPaint ? 0 : upload));
    paint.push_back(milliseconds(shown.drawn - shown.paintStarted) - (uploadedInPaint ? upload : 0));
    swap.push_back(milliseconds(shown.swapped - shown.drawn));
    screen.push_back(milliseconds(onScreen - shown.swapped));
  }

  void report(benchmark::State& state) const {
    state.counters["decode_ms"] = percentile(decode, 0.5);
    state.counters["handoff_ms"] = percentile(handOff, 0.5);
    state.counters["paint_request_ms"] = percentile(paintRequest, 0.5);
    state.counters["upload_ms"] = percentile(upload, 0.5);
    state.counters["paint_ms"] = percentile(paint, 0.5);
    state.counters["swap_ms"] = percentile(swap, 0.5);
    state.counters["screen_ms"] = percentile(screen, 0.5);
    state.counters["cpu_ms_per_frame"] = percentile(cpu, 0.5);
  }
};

// An access unit to the track sink, to its picture swapped onto the screen.
void viewerRoad(benchmark::State& state, const std::string& codec) {
  const auto& clip = clipOf(codec);
  if (clip.accessUnits.empty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  Screen& screen = Screen::shared();
  DesktopVideoSurface& surface = *screen.surface;
  LoopThread decoding("viewer-decode");
  ManualEventLoop relayLoop;
  const auto sink = surface.sink();
  // When the last picture left the decoder (its thread writes, this one
  // reads once the picture was shown).
  std::atomic<Clock::rep> decodedAt{0};
  const auto receiver = DesktopVideoReceiver::create({
      .decoding = decoding.loop(),
      .codecControl = DesktopCodecFailureRelay::create(relayLoop, false),
      .noteFrame = {},
      .requestKeyFrame = {},
      .present =
          [sink, &decodedAt](DesktopFrame frame) {
            decodedAt = Clock::now().time_since_epoch().count();
            sink->renderFrame(std::move(frame));
          },
  });
  std::vector<double> latencies;
  Stages stages;
  std::size_t index = 0;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr) {
    state.SkipWithError("the surface is not on an X server");
    return;
  }
  // A round trip: every request sent before it has been carried out.
  const auto serverDone = [connection = x11->connection()] {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  };
  QTimer wakeUp;
  wakeUp.start(50);
  for (auto _ : state) {
    bool shown = false;
    surface.awaitNextPicture([&] { shown = true; });
    const double cpuBefore = processCpuMilliseconds();
    const auto started = Clock::now();
    receiver->receive(codec, webrtc::ReceivedVideoFrame{clip.accessUnits[index], static_cast<std::uint32_t>(index),
                                                        static_cast<bool>(clip.keyFrames[index])});
    // Asleep until something happens, so the CPU time is the road's own; the
    // timer bounds the wait.
    while (!shown && Clock::now() - started < kLongestWait)
      QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (!shown) {
      state.SkipWithError("a picture was not shown within 5 s");
      break;
    }
    serverDone();
    const auto onScreen = Clock::now();
    const double ms = milliseconds(onScreen - started);
    state.SetIterationTime(ms / 1000.0);
    latencies.push_back(ms);
    stages.cpu.push_back(processCpuMilliseconds() - cpuBefore);
    stages.add(started, Clock::time_point(Clock::duration(decodedAt.load())), surface.lastTimeline(), onScreen);
    index = (index + 1) % clip.accessUnits.size();
  }
  receiver->close();
  report(state, latencies);
  stages.report(state);
}

// libavcodec alone on the same units, set up as the viewer sets it up.
void bareDecode(benchmark::State& state, const std::string& codec) {
  const auto& clip = clipOf(codec);
  const AVCodec* decoder = codec == "AV1"    ? avcodec_find_decoder_by_name("libdav1d")
                           : codec == "VP9"  ? avcodec_find_decoder(AV_CODEC_ID_VP9)
                           : codec == "H265" ? avcodec_find_decoder(AV_CODEC_ID_HEVC)
                                             : avcodec_find_decoder(AV_CODEC_ID_H264);
  if (clip.accessUnits.empty() || decoder == nullptr) {
    state.SkipWithError("no clip or no decoder");
    return;
  }
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = 0;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(context, decoder, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<double> latencies;
  std::size_t index = 0;
  for (auto _ : state) {
    const auto& unit = clip.accessUnits[index];
    const auto started = Clock::now();
    av_new_packet(packet, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), packet->data);
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    if (avcodec_receive_frame(context, frame) == 0) av_frame_unref(frame);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    state.SetIterationTime(ms / 1000.0);
    latencies.push_back(ms);
    index = (index + 1) % clip.accessUnits.size();
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  report(state, latencies);
}

void registerAll() {
  for (const char* codec : {"H264", "H265", "VP9", "AV1"}) {
    benchmark::RegisterBenchmark((std::string("BM_ViewerRoad/") + codec).c_str(),
                                 [codec](benchmark::State& state) { viewerRoad(state, codec); })
        ->UseManualTime()
        ->Iterations(kFrames * 2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_BareDecode/") + codec).c_str(),
                                 [codec](benchmark::State& state) { bareDecode(state, codec); })
        ->UseManualTime()
        ->Iterations(kFrames * 2)
        ->Unit(benchmark::kMillisecond);
  }
}

[[maybe_unused]] const bool registered = (registerAll(), true);

}  // namespace
}  // namespace hx
