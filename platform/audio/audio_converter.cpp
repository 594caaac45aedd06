#include "platform/audio/audio_converter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <limits>

namespace hx::audio {
namespace {

AVSampleFormat avFormat(const AudioFormat& format) {
  const bool planar = !format.interleaved && format.channels > 1;
  switch (format.sampleFormat) {
    case SampleFormat::unsigned8:
      return planar ? AV_SAMPLE_FMT_U8P : AV_SAMPLE_FMT_U8;
    case SampleFormat::signed16:
      return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case SampleFormat::signed32:
      return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    case SampleFormat::float32:
      return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    case SampleFormat::float64:
      return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
  }
  return AV_SAMPLE_FMT_NONE;
}

bool usableRate(double rate) {
  return std::isfinite(rate) && rate >= 1 && rate <= std::numeric_limits<int>::max() &&
         rate == std::floor(rate);
}

// Channels beyond what a layout can name are not mixed by guesswork.
constexpr int kMaxChannels = 64;

class SwrConverter final : public AudioConverter {
 public:
  SwrConverter(SwrContext* context, AudioFormat to) : context_(context), to_(to) {}
  ~SwrConverter() override { swr_free(&context_); }

  std::optional<int> convert(const AudioSampleBuffer& input, int capacityFrames,
                             Bytes& output) override {
    if (capacityFrames <= 0) return 0;
    std::vector<const std::uint8_t*> planes;
    for (const auto& buffer : input.buffers) planes.push_back(buffer.data());
    const std::size_t frameBytes = static_cast<std::size_t>(to_.bytesPerSample()) * to_.channels;
    const std::size_t start = output.size();
    output.resize(start + frameBytes * capacityFrames);
    std::uint8_t* out = output.data() + start;
    const int written =
        swr_convert(context_, &out, capacityFrames, planes.empty() ? nullptr : planes.data(),
                    planes.empty() ? 0 : input.frames);
    if (written < 0) {
      output.resize(start);
      return std::nullopt;
    }
    output.resize(start + frameBytes * written);
    return written;
  }

 private:
  SwrContext* context_;
  AudioFormat to_;
};

}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from,
                                                     const AudioFormat& to) {
  if (!to.interleaved && to.channels > 1) return nullptr;
  if (from.channels < 1 || to.channels < 1 || from.channels > kMaxChannels ||
      to.channels > kMaxChannels) {
    return nullptr;
  }
  if (!usableRate(from.sampleRate) || !usableRate(to.sampleRate)) return nullptr;
  AVChannelLayout inLayout;
  AVChannelLayout outLayout;
  av_channel_layout_default(&inLayout, from.channels);
  av_channel_layout_default(&outLayout, to.channels);
  SwrContext* context = nullptr;
  const int set =
      swr_alloc_set_opts2(&context, &outLayout, avFormat(to), static_cast<int>(to.sampleRate),
                          &inLayout, avFormat(from), static_cast<int>(from.sampleRate), 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (set < 0 || swr_init(context) < 0) {
    swr_free(&context);
    return nullptr;
  }
  return std::make_unique<SwrConverter>(context, to);
}

}  // namespace hx::audio
