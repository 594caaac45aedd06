#include "platform/decoder/hevc_decompression_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <atomic>
#include <cstring>
#include <optional>

namespace hx::video {
namespace {

struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct ContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;

constexpr int kVpsType = 32;
constexpr int kSpsType = 33;
constexpr int kPpsType = 34;

// libavcodec speaks up about every damaged unit a peer sends; it stays quiet
// unless diagnostics were asked for.
std::atomic<bool> diagnosticsShown = false;

void applyLibraryLogLevel() { av_log_set_level(diagnosticsShown ? AV_LOG_WARNING : AV_LOG_QUIET); }

int nalType(ByteView unit) { return unit.empty() ? -1 : (unit[0] >> 1) & 0x3f; }

class AvDecodedImage final : public PixelBuffer {
 public:
  explicit AvDecodedImage(FramePtr frame) : frame_(std::move(frame)) {}
  Format format() const override { return Format::i420; }
  int planeCount() const override { return 3; }
  int width() const override { return frame_->width; }
  int height() const override { return frame_->height; }
  std::span<const std::uint8_t> plane(int index) const override {
    const int rows = index == 0 ? frame_->height : (frame_->height + 1) / 2;
    return {frame_->data[index], static_cast<std::size_t>(frame_->linesize[index]) * rows};
  }
  int stride(int index) const override { return frame_->linesize[index]; }

 private:
  FramePtr frame_;
};

// The HEVC decoder configuration record (ISO/IEC 14496-15) for the three
// parameter sets with 4-byte lengths, which is how libavcodec learns both
// the parameter sets and that samples carry length prefixes. The profile
// fields are left zero: the decoder reads them from the SPS itself.
std::optional<Bytes> configurationRecord(ByteView vps, ByteView sps, ByteView pps) {
  Bytes record(23, 0);
  record[0] = 1;      // configurationVersion
  record[13] = 0xf0;  // reserved bits, min_spatial_segmentation_idc 0
  record[15] = 0xfc;  // reserved bits, parallelismType 0
  record[16] = 0xfd;  // reserved bits, chroma_format_idc 1 (4:2:0)
  record[17] = 0xf8;  // reserved bits, 8-bit luma
  record[18] = 0xf8;  // reserved bits, 8-bit chroma
  record[21] = 0x0f;  // lengthSizeMinusOne 3
  record[22] = 3;     // numOfArrays
  for (ByteView unit : {vps, sps, pps}) {
    if (unit.size() < 2 || unit.size() > 0xffff) return std::nullopt;
    record.push_back(static_cast<std::uint8_t>(0x80 | nalType(unit)));  // array_completeness
    record.push_back(0);
    record.push_back(1);  // numNalus
    record.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(unit.size() & 0xff));
    record.insert(record.end(), unit.begin(), unit.end());
  }
  return record;
}

DecodeStatus statusOf(int error) {
  // Content the decoder cannot read is the sample's fault; anything else is
  // the decoder's.
  if (error == AVERROR_INVALIDDATA || error == AVERROR_PATCHWELCOME) return DecodeStatus::badData;
  return DecodeStatus::malfunction;
}

class AvHevcSession final : public HevcDecompressionSession {
 public:
  AvHevcSession(ContextPtr context, Output output)
      : context_(std::move(context)), output_(std::move(output)), packet_(av_packet_alloc()) {}

  DecodeStatus decode(ByteView sample, std::uint64_t reference) override {
    if (!packet_) return DecodeStatus::malfunction;
    if (av_new_packet(packet_.get(), static_cast<int>(sample.size())) < 0)
      return DecodeStatus::malfunction;
    std::memcpy(packet_->data, sample.data(), sample.size());
    packet_->pts = static_cast<std::int64_t>(reference);
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0) {
      // A broken access unit can leave the decoder mid-picture; the next
      // sample starts clean.
      avcodec_flush_buffers(context_.get());
      return statusOf(sent);
    }
    return deliver();
  }

  void waitForAsynchronousFrames() override {
    if (avcodec_send_packet(context_.get(), nullptr) >= 0) deliver();
    avcodec_flush_buffers(context_.get());
  }

 private:
  DecodeStatus deliver() {
    for (;;) {
      FramePtr frame(av_frame_alloc());
      if (!frame) return DecodeStatus::malfunction;
      const int received = avcodec_receive_frame(context_.get(), frame.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return DecodeStatus::ok;
      if (received < 0) return statusOf(received);
      const auto reference = static_cast<std::uint64_t>(frame->pts);
      const bool usable =
          frame->decode_error_flags == 0 && !(frame->flags & AV_FRAME_FLAG_CORRUPT) &&
          (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P);
      if (usable) {
        output_(DecodeStatus::ok, std::make_shared<AvDecodedImage>(std::move(frame)), reference);
      } else {
        output_(DecodeStatus::badData, nullptr, reference);
      }
    }
  }

  ContextPtr context_;
  Output output_;
  PacketPtr packet_;
};

}  // namespace

void showDecoderDiagnostics(bool onStandardError) {
  diagnosticsShown = onStandardError;
  applyLibraryLogLevel();
}

bool hevcDecodingSupported() { return avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr; }

HevcDecompressionSession::Made HevcDecompressionSession::create(ByteView vps, ByteView sps,
                                                                ByteView pps, Output output) {
  applyLibraryLogLevel();
  if (nalType(vps) != kVpsType || nalType(sps) != kSpsType || nalType(pps) != kPpsType)
    return Refusal::badFormat;
  auto record = configurationRecord(vps, sps, pps);
  if (!record) return Refusal::badFormat;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) return Refusal::sessionFailed;
  ContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return Refusal::sessionFailed;
  context->extradata =
      static_cast<std::uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context->extradata) return Refusal::sessionFailed;
  std::memcpy(context->extradata, record->data(), record->size());
  context->extradata_size = static_cast<int>(record->size());
  // Every picture leaves as soon as it is decoded: no frame threads (they
  // hold pictures back), slice threads for wavefront streams.
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = 0;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Damaged content fails the call instead of being concealed.
  context->err_recognition |= AV_EF_EXPLODE;
  const int opened = avcodec_open2(context.get(), codec, nullptr);
  if (opened < 0)
    return statusOf(opened) == DecodeStatus::badData ? Refusal::badFormat : Refusal::sessionFailed;
  // Parameter sets that parse but name no picture size describe nothing.
  if (context->width <= 0 || context->height <= 0) return Refusal::badFormat;
  return std::make_unique<AvHevcSession>(std::move(context), std::move(output));
}

namespace {

const AVCodec* frameDecoder(FrameCodec codec) {
  switch (codec) {
    case FrameCodec::vp9: return avcodec_find_decoder(AV_CODEC_ID_VP9);
    // libavcodec's own AV1 decoder only drives hardware; dav1d decodes in software.
    case FrameCodec::av1: return avcodec_find_decoder_by_name("libdav1d");
    case FrameCodec::h264: return avcodec_find_decoder(AV_CODEC_ID_H264);
  }
  return nullptr;
}

}  // namespace

bool frameDecodingSupported(FrameCodec codec) { return frameDecoder(codec) != nullptr; }

HevcDecompressionSession::Made createFrameDecompressionSession(
    FrameCodec codec, HevcDecompressionSession::Output output) {
  applyLibraryLogLevel();
  const AVCodec* decoder = frameDecoder(codec);
  if (!decoder) return HevcDecompressionSession::Refusal::sessionFailed;
  ContextPtr context(avcodec_alloc_context3(decoder));
  if (!context) return HevcDecompressionSession::Refusal::sessionFailed;
  // Every picture leaves as soon as it is decoded: no frame threads (they
  // hold pictures back), slice threads for H.264, tile threads for VP9,
  // dav1d's own for AV1.
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = 0;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // A damaged H.264 unit fails, so the viewer asks for a key frame instead
  // of showing a concealed picture until the next one.
  if (codec == FrameCodec::h264) context->err_recognition |= AV_EF_EXPLODE;
  if (avcodec_open2(context.get(), decoder, nullptr) < 0)
    return HevcDecompressionSession::Refusal::sessionFailed;
  return std::make_unique<AvHevcSession>(std::move(context), std::move(output));
}

}  // namespace hx::video
