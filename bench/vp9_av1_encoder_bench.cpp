// Encoding one 1080p desktop picture: through the whole host encoder of the
// engine's own codecs (the encoder, the compression session with its
// picture handling) beside bare libvpx (VP9) and bare libaom (AV1) opened
// with the same parameters (vp9_settings.h, av1_settings.h) and fed the same
// pictures, in the same run. Goal: the whole layer at least 0.95 of bare
// speed.
//
// Both sides encode a scrolling page at the same rate: libvpx reads the
// NV12 pictures as capture hands them over; libaom reads I420, so its bare
// side is given the page in I420 while the layer converts (that conversion
// is part of the layer's cost). The opening key frame and the pictures the
// rate control needs to settle go before timing starts.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/layer_beside_bare.h"
#include "common/video/desktop_native_video_encoder.h"
#include "platform/video/av1_settings.h"
#include "platform/video/encoder_threads.h"
#include "platform/video/vp9_settings.h"
#include "tests/support/test_pictures.h"

namespace {

using namespace hx;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 60;
constexpr std::uint32_t kKbps = 6000;
constexpr std::int64_t kFrameUs = 33333;
constexpr int kWarmUp = 20;

const std::vector<std::shared_ptr<test::MemoryPicture>>& pagesIn(PixelBuffer::Format format) {
  static const auto make = [](PixelBuffer::Format f) {
    std::vector<std::shared_ptr<test::MemoryPicture>> list;
    for (int i = 0; i < kPictures; ++i) list.push_back(test::desktopPicture(kWidth, kHeight, i, f));
    return list;
  };
  static const auto nv12 = make(PixelBuffer::Format::nv12);
  static const auto i420 = make(PixelBuffer::Format::i420);
  return format == PixelBuffer::Format::nv12 ? nv12 : i420;
}

// The host's encoder, fed the NV12 pages as capture hands them over.
using NativeLayer = bench::EncoderLayer<DesktopNativeVideoEncoder>;

class BareVP9 {
 public:
  BareVP9() {
    const int threads = video::cpusOfCallingThread();
    started = video::applyVP9RealTimeConfig(config_, kWidth, kHeight, threads, 30,
                                            std::int64_t{kKbps} * 1000) &&
              vpx_codec_enc_init(&codec_, vpx_codec_vp9_cx(), &config_, 0) == VPX_CODEC_OK;
    open_ = started;
    started = started && video::applyVP9RealTimeControls(codec_, kWidth, kHeight, 30);
  }
  ~BareVP9() {
    if (open_) vpx_codec_destroy(&codec_);
  }
  void encode(int index, bool key) {
    const test::MemoryPicture& page = *pagesIn(PixelBuffer::Format::nv12)[index];
    vpx_image_t image;
    vpx_img_wrap(&image, VPX_IMG_FMT_NV12, kWidth, kHeight, 1,
                 const_cast<std::uint8_t*>(page.plane(0).data()));
    image.planes[VPX_PLANE_Y] = const_cast<std::uint8_t*>(page.plane(0).data());
    image.stride[VPX_PLANE_Y] = page.stride(0);
    image.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(page.plane(1).data());
    image.planes[VPX_PLANE_V] = image.planes[VPX_PLANE_U] + 1;
    image.stride[VPX_PLANE_U] = image.stride[VPX_PLANE_V] = page.stride(1);
    pts_ += kFrameUs;
    vpx_codec_encode(&codec_, &image, pts_, kFrameUs, key ? VPX_EFLAG_FORCE_KF : 0,
                     VPX_DL_REALTIME);
    vpx_codec_iter_t iterator = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iterator)) {
      if (packet->kind == VPX_CODEC_CX_FRAME_PKT) bytes += packet->data.frame.sz;
    }
  }

  bool started = false;
  std::size_t bytes = 0;

 private:
  vpx_codec_enc_cfg_t config_{};
  vpx_codec_ctx_t codec_{};
  bool open_ = false;
  std::int64_t pts_ = 0;
};

class BareAV1 {
 public:
  BareAV1() {
    const int threads = video::cpusOfCallingThread();
    started = video::applyAV1RealTimeConfig(config_, kWidth, kHeight, threads,
                                            std::int64_t{kKbps} * 1000) &&
              aom_codec_enc_init(&codec_, aom_codec_av1_cx(), &config_, 0) == AOM_CODEC_OK;
    open_ = started;
    started = started && video::applyAV1RealTimeControls(codec_, kWidth, kHeight, 30);
  }
  ~BareAV1() {
    if (open_) aom_codec_destroy(&codec_);
  }
  void encode(int index, bool key) {
    const test::MemoryPicture& page = *pagesIn(PixelBuffer::Format::i420)[index];
    aom_image_t image;
    aom_img_wrap(&image, AOM_IMG_FMT_I420, kWidth, kHeight, 1,
                 const_cast<std::uint8_t*>(page.plane(0).data()));
    for (int plane = 0; plane < 3; ++plane) {
      image.planes[plane] = const_cast<std::uint8_t*>(page.plane(plane).data());
      image.stride[plane] = page.stride(plane);
    }
    pts_ += kFrameUs;
    aom_codec_encode(&codec_, &image, pts_, kFrameUs, key ? AOM_EFLAG_FORCE_KF : 0);
    aom_codec_iter_t iterator = nullptr;
    while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&codec_, &iterator)) {
      if (packet->kind == AOM_CODEC_CX_FRAME_PKT) bytes += packet->data.frame.sz;
    }
  }

  bool started = false;
  std::size_t bytes = 0;

 private:
  aom_codec_enc_cfg_t config_{};
  aom_codec_ctx_t codec_{};
  bool open_ = false;
  std::int64_t pts_ = 0;
};

void BM_LayerBesideBareVP9(benchmark::State& state) {
  NativeLayer layer({"VP9", {{"profile-id", "0"}}}, kWidth, kHeight, kKbps,
                    pagesIn(PixelBuffer::Format::nv12));
  BareVP9 bare;
  bench::runLayerBesideBare(state, layer, bare, kPictures, kWarmUp);
}
void BM_LayerBesideBareAV1(benchmark::State& state) {
  NativeLayer layer({"AV1", {}}, kWidth, kHeight, kKbps, pagesIn(PixelBuffer::Format::nv12));
  BareAV1 bare;
  bench::runLayerBesideBare(state, layer, bare, kPictures, kWarmUp);
}
// Five passes over the page, three times.
BENCHMARK(BM_LayerBesideBareVP9)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5 * (kPictures - 1))
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_LayerBesideBareAV1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5 * (kPictures - 1))
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace
