// The desktop road end to end, on loopback in one process: a 1080p X screen
// (Xvfb) whose content changes every frame at 30 fps and carries the frame's
// number in its pixels -> screen capture -> the encode feed and our encoder
// (HEVC over libx265, VP9 over libvpx as "balanced" sends, AV1 over libaom as
// "efficient" sends, H.264 over libx264 as "compatible" sends) -> the engine
// -> a receiving engine -> our decoder -> the number read back from the
// decoded picture. Glass-to-glass latency is the
// time from drawing a frame to holding its decoded picture; p50 and p95 are
// reported beside the bare library's encode time of the same frames (the
// compression session's settings, the same pictures, encoded alone in the
// same run, paced before and after the road and back to back after it). One
// run per codec, side by side.
//
// Goal: p50 at most 1.2 x the bare encode time + 5 ms, the bare library
// being handed its pictures on the frame clock as the road hands them over
// (back to back it can run faster than the road can ever be fed).

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bare_x264.h"
#include "bench/glass_to_glass_road.h"
#include "platform/video/av1_settings.h"
#include "platform/video/encoder_threads.h"
#include "platform/video/vp9_settings.h"
#include "platform/video/x264_settings.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace hx;
using namespace hx::bench;

// libvpx alone, opened as the VP9 session opens it, in the same two ways.
std::vector<double> bareVP9EncodeTimes(int firstIndex, int count, bool paced) {
  const int threads = video::cpusOfCallingThread();
  vpx_codec_enc_cfg_t config{};
  vpx_codec_ctx_t codec{};
  std::vector<double> times;
  if (!video::applyVP9RealTimeConfig(config, kWidth, kHeight, threads, kFps, 3000000) ||
      vpx_codec_enc_init(&codec, vpx_codec_vp9_cx(), &config, 0) != VPX_CODEC_OK) {
    return times;
  }
  if (video::applyVP9RealTimeControls(codec, kWidth, kHeight, kFps)) {
    times = encodeTimes(
        firstIndex, count, paced, [&](const capture::CapturedImage& nv12, int i, bool key) {
          vpx_image_t image;
          auto* y = const_cast<std::uint8_t*>(nv12.plane(0).data());
          vpx_img_wrap(&image, VPX_IMG_FMT_NV12, kWidth, kHeight, 1, y);
          image.planes[VPX_PLANE_Y] = y;
          image.stride[VPX_PLANE_Y] = nv12.stride(0);
          image.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(nv12.plane(1).data());
          image.planes[VPX_PLANE_V] = image.planes[VPX_PLANE_U] + 1;
          image.stride[VPX_PLANE_U] = image.stride[VPX_PLANE_V] = nv12.stride(1);
          vpx_codec_encode(&codec, &image, (i + 1) * 33333, 33333, key ? VPX_EFLAG_FORCE_KF : 0,
                           VPX_DL_REALTIME);
          vpx_codec_iter_t iterator = nullptr;
          while (vpx_codec_get_cx_data(&codec, &iterator) != nullptr) {
          }
        });
  }
  vpx_codec_destroy(&codec);
  return times;
}

// libaom alone, opened as the AV1 session opens it, in the same two ways;
// it reads I420, which the session splits from NV12 (timed here too).
std::vector<double> bareAV1EncodeTimes(int firstIndex, int count, bool paced) {
  const int threads = video::cpusOfCallingThread();
  aom_codec_enc_cfg_t config{};
  aom_codec_ctx_t codec{};
  std::vector<double> times;
  if (!video::applyAV1RealTimeConfig(config, kWidth, kHeight, threads, 2000000) ||
      aom_codec_enc_init(&codec, aom_codec_av1_cx(), &config, 0) != AOM_CODEC_OK) {
    return times;
  }
  std::vector<std::uint8_t> u(static_cast<std::size_t>(kWidth / 2) * kHeight / 2);
  std::vector<std::uint8_t> v(u.size());
  if (video::applyAV1RealTimeControls(codec, kWidth, kHeight, kFps)) {
    times = encodeTimes(
        firstIndex, count, paced, [&](const capture::CapturedImage& nv12, int i, bool key) {
          const auto chroma = nv12.plane(1);
          for (std::size_t k = 0; k < u.size(); ++k) {
            u[k] = chroma[2 * k];
            v[k] = chroma[2 * k + 1];
          }
          aom_image_t image;
          auto* y = const_cast<std::uint8_t*>(nv12.plane(0).data());
          aom_img_wrap(&image, AOM_IMG_FMT_I420, kWidth, kHeight, 1, y);
          image.planes[AOM_PLANE_Y] = y;
          image.stride[AOM_PLANE_Y] = nv12.stride(0);
          image.planes[AOM_PLANE_U] = u.data();
          image.planes[AOM_PLANE_V] = v.data();
          image.stride[AOM_PLANE_U] = image.stride[AOM_PLANE_V] = kWidth / 2;
          aom_codec_encode(&codec, &image, (i + 1) * 33333, 33333, key ? AOM_EFLAG_FORCE_KF : 0);
          aom_codec_iter_t iterator = nullptr;
          while (aom_codec_get_cx_data(&codec, &iterator) != nullptr) {
          }
        });
  }
  aom_codec_destroy(&codec);
  return times;
}

// libx264 alone, opened as the H.264 session opens it for the constrained
// High entry the viewer takes, at the road's bit rate, in the same two ways.
std::vector<double> bareX264EncodeTimes(int firstIndex, int count, bool paced) {
  BareX264 encoder(video::H264Profile::constrainedHigh, kWidth, kHeight, kFps, roadBitrate(RoadCodec::h264));
  if (!encoder.started()) return {};
  return encodeTimes(firstIndex, count, paced,
                     [&](const capture::CapturedImage& nv12, int, bool key) { encoder.encode(nv12, key); });
}

void BM_GlassToGlass1080p30(benchmark::State& state) {
  // 0: H.265 ("automatic"), 1: VP9 ("balanced"), 2: AV1 ("efficient"),
  // 3: H.264 ("compatible").
  const char* const names[] = {"H265", "VP9", "AV1", "H264"};
  const auto codec = static_cast<std::size_t>(state.range(0));
  state.SetLabel(names[codec]);
  if (!test::XvfbDisplay::available()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  const auto bareTimes = codec == 1   ? bareVP9EncodeTimes
                         : codec == 2 ? bareAV1EncodeTimes
                         : codec == 3 ? bareX264EncodeTimes
                                      : bareEncodeTimes;
  for (auto _ : state) {
    // The paced reference runs both before and after the road and its
    // times are pooled: on a shared machine the load can change within the
    // minute, and one side alone would then be held to another machine.
    auto barePaced = bareTimes(kWarmupFrames, kMeasuredFrames, true);
    const RoadTimes road = inProcessRoad(static_cast<RoadCodec>(codec));
    if (road.glassToGlass.empty()) {
      state.SkipWithError("no video reached the viewer");
      break;
    }
    const auto bare = bareTimes(kWarmupFrames, kMeasuredFrames, false);
    const auto pacedAfter = bareTimes(kWarmupFrames, kMeasuredFrames, true);
    state.counters["bare_paced_before_p50_ms"] = percentile(barePaced, 0.5);
    state.counters["bare_paced_after_p50_ms"] = percentile(pacedAfter, 0.5);
    barePaced.insert(barePaced.end(), pacedAfter.begin(), pacedAfter.end());
    const double p50 = percentile(road.glassToGlass, 0.5);
    const double pacedP50 = percentile(barePaced, 0.5);
    const double goal = 1.2 * pacedP50 + 5;
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = percentile(road.glassToGlass, 0.95);
    state.counters["bare_encode_p50_ms"] = percentile(bare, 0.5);
    state.counters["goal_ms"] = goal;
    state.counters["meets_goal"] = p50 <= goal ? 1 : 0;
    state.counters["frames_measured"] = static_cast<double>(road.glassToGlass.size());
    // Where the time goes: drawing to the picture leaving capture; from
    // there through the feed, the encoder and both engines to the viewer;
    // decoding there.
    state.counters["capture_p50_ms"] = percentile(road.capture, 0.5);
    // Capture in its steps: the server drawing the frame; grabbing and
    // converting it once drawn.
    state.counters["draw_p50_ms"] = percentile(road.draw, 0.5);
    state.counters["grab_p50_ms"] = percentile(road.grab, 0.5);
    state.counters["transit_p50_ms"] = percentile(road.transit, 0.5);
    state.counters["decode_p50_ms"] = percentile(road.decode, 0.5);
    // Transit in its steps: the hop to the encode-feed queue; the encoder
    // layer with its conversion, measurement and rate control around x265;
    // handing the access unit to the engine; packetizing, both engines and
    // depacketizing up to the whole access unit at the viewer.
    state.counters["feed_p50_ms"] = percentile(road.feed, 0.5);
    state.counters["encode_p50_ms"] = percentile(road.encode, 0.5);
    state.counters["encode_p95_ms"] = percentile(road.encode, 0.95);
    state.counters["handoff_p50_ms"] = percentile(road.handOff, 0.5);
    state.counters["engines_p50_ms"] = percentile(road.engines, 0.5);
    state.counters["engines_p95_ms"] = percentile(road.engines, 0.95);
    state.counters["bare_encode_p95_ms"] = percentile(bare, 0.95);
    // The figure the goal is set from: the live encoder gets its pictures
    // at the frame rate, and x265 runs slower on them than back to back
    // on some machines.
    state.counters["bare_encode_paced_p50_ms"] = pacedP50;
  }
}
BENCHMARK(BM_GlassToGlass1080p30)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
