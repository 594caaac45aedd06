#include "tests/support/h264_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <stdexcept>

namespace hx::test {
namespace {

// Reads Exp-Golomb codes from the start of a unit's payload, skipping
// emulation prevention bytes.
class BitReader {
 public:
  explicit BitReader(ByteView payload) {
    int zeros = 0;
    for (const std::uint8_t byte : payload) {
      if (zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      bytes_.push_back(byte);
    }
  }
  std::optional<unsigned> bit() {
    if (at_ / 8 >= bytes_.size()) return std::nullopt;
    const unsigned value = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return value;
  }
  std::optional<unsigned> unsignedCode() {
    int leadingZeros = 0;
    for (;;) {
      const auto b = bit();
      if (!b) return std::nullopt;
      if (*b == 1) break;
      if (++leadingZeros > 31) return std::nullopt;
    }
    unsigned value = 0;
    for (int i = 0; i < leadingZeros; ++i) {
      const auto b = bit();
      if (!b) return std::nullopt;
      value = (value << 1) | *b;
    }
    return (1u << leadingZeros) - 1 + value;
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

double planeError(const std::uint8_t* a, int strideA, const std::uint8_t* b, int strideB, int step,
                  int width, int height, double& samples) {
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double d = double(a[std::size_t(y) * strideA + x]) -
                       double(b[std::size_t(y) * strideB + std::size_t(x) * step]);
      sum += d * d;
    }
  }
  samples += double(width) * height;
  return sum;
}

}  // namespace

std::vector<H264Unit> h264Units(ByteView accessUnit) {
  std::vector<H264Unit> units;
  // Start codes: 00 00 01, or 00 00 00 01.
  std::vector<std::pair<std::size_t, int>> starts;
  for (std::size_t i = 0; i + 3 <= accessUnit.size(); ++i) {
    if (accessUnit[i] == 0 && accessUnit[i + 1] == 0 && accessUnit[i + 2] == 1) {
      const bool four = i > 0 && accessUnit[i - 1] == 0;
      starts.push_back({four ? i - 1 : i, four ? 4 : 3});
      i += 2;
    }
  }
  if (starts.empty() || starts.front().first != 0) return {};
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k].first + std::size_t(starts[k].second);
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1].first : accessUnit.size();
    if (begin >= end) return {};
    units.push_back(
        {starts[k].second, accessUnit[begin] & 0x1f, accessUnit.subspan(begin, end - begin)});
  }
  return units;
}

H264SequenceHeader readSequenceHeader(ByteView sps) {
  if (sps.size() < 4) return {};
  return {sps[1], sps[2], sps[3]};
}

int sliceTypeOf(ByteView slice) {
  if (slice.size() < 2) return -1;
  BitReader reader(slice.subspan(1, std::min<std::size_t>(slice.size() - 1, 16)));
  if (!reader.unsignedCode()) return -1;  // first_mb_in_slice
  const auto type = reader.unsignedCode();
  return type ? static_cast<int>(*type % 5) : -1;
}

struct VideoDecoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

VideoDecoder::VideoDecoder(DecodedCodec kind) : state_(std::make_unique<State>()) {
  // libavcodec's own AV1 decoder needs a hardware device; dav1d decodes in software.
  const AVCodec* codec = kind == DecodedCodec::av1   ? avcodec_find_decoder_by_name("libdav1d")
                         : kind == DecodedCodec::vp9  ? avcodec_find_decoder(AV_CODEC_ID_VP9)
                         : kind == DecodedCodec::hevc ? avcodec_find_decoder(AV_CODEC_ID_HEVC)
                                                      : avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) throw std::runtime_error("libavcodec has no decoder for the codec");
  state_->context = avcodec_alloc_context3(codec);
  state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  state_->context->thread_count = 1;
  if (avcodec_open2(state_->context, codec, nullptr) < 0)
    throw std::runtime_error("libavcodec would not open its decoder");
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

VideoDecoder::~VideoDecoder() {
  av_frame_free(&state_->frame);
  av_packet_free(&state_->packet);
  avcodec_free_context(&state_->context);
}

std::optional<DecodedPicture> VideoDecoder::decode(ByteView accessUnit) {
  Bytes padded(accessUnit.begin(), accessUnit.end());
  padded.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  state_->packet->data = padded.data();
  state_->packet->size = static_cast<int>(accessUnit.size());
  const int sent = avcodec_send_packet(state_->context, state_->packet);
  state_->packet->data = nullptr;
  state_->packet->size = 0;
  if (sent < 0) return std::nullopt;
  if (avcodec_receive_frame(state_->context, state_->frame) < 0) return std::nullopt;
  const AVFrame& frame = *state_->frame;
  if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P) {
    av_frame_unref(state_->frame);
    return std::nullopt;
  }
  DecodedPicture picture;
  picture.width = frame.width;
  picture.height = frame.height;
  const int cw = (frame.width + 1) / 2;
  const int ch = (frame.height + 1) / 2;
  const auto copy = [](std::vector<std::uint8_t>& out, const std::uint8_t* data, int stride, int w,
                       int h) {
    out.resize(std::size_t(w) * h);
    for (int y = 0; y < h; ++y) {
      std::copy(data + std::ptrdiff_t(y) * stride, data + std::ptrdiff_t(y) * stride + w,
                out.begin() + std::ptrdiff_t(y) * w);
    }
  };
  copy(picture.y, frame.data[0], frame.linesize[0], frame.width, frame.height);
  copy(picture.u, frame.data[1], frame.linesize[1], cw, ch);
  copy(picture.v, frame.data[2], frame.linesize[2], cw, ch);
  av_frame_unref(state_->frame);
  return picture;
}

DecodedPicture packedPicture(const PixelBuffer& picture) {
  DecodedPicture packed{picture.width(), picture.height(), {}, {}, {}};
  std::vector<std::uint8_t>* planes[] = {&packed.y, &packed.u, &packed.v};
  for (int p = 0; p < 3; ++p) {
    const int width = p == 0 ? picture.width() : (picture.width() + 1) / 2;
    const int height = p == 0 ? picture.height() : (picture.height() + 1) / 2;
    for (int row = 0; row < height; ++row) {
      const auto* begin = picture.plane(p).data() + static_cast<std::ptrdiff_t>(row) * picture.stride(p);
      planes[p]->insert(planes[p]->end(), begin, begin + width);
    }
  }
  return packed;
}

double psnr(const DecodedPicture& decoded, const PixelBuffer& source) {
  if (decoded.width != source.width() || decoded.height != source.height()) return 0;
  const int w = decoded.width;
  const int h = decoded.height;
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  double samples = 0;
  double error =
      planeError(decoded.y.data(), w, source.plane(0).data(), source.stride(0), 1, w, h, samples);
  switch (source.format()) {
    case PixelBuffer::Format::nv12:
      error += planeError(decoded.u.data(), cw, source.plane(1).data(), source.stride(1), 2, cw, ch,
                          samples);
      error += planeError(decoded.v.data(), cw, source.plane(1).data() + 1, source.stride(1), 2, cw,
                          ch, samples);
      break;
    case PixelBuffer::Format::i420:
      error += planeError(decoded.u.data(), cw, source.plane(1).data(), source.stride(1), 1, cw, ch,
                          samples);
      error += planeError(decoded.v.data(), cw, source.plane(2).data(), source.stride(2), 1, cw, ch,
                          samples);
      break;
    case PixelBuffer::Format::bgra:
      return 0;
  }
  if (error == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * samples / error);
}

}  // namespace hx::test
