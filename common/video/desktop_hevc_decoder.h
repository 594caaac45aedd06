#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/video/desktop_decoder_relay.h"
#include "common/video/desktop_video_codec.h"
#include "core/base/bytes.h"
#include "platform/decoder/hevc_decompression_session.h"

namespace hx {

// The H.265 decoder of the desktop video: splits Annex-B access units into
// NAL units, keeps the newest VPS, SPS and PPS, keeps one decompression
// session for as long as they stay the same, and hands decoded pictures to
// the frame callback with the capture time and RTP timestamp of their image.
//
// Threads: decode, startDecode and release run on one decoding thread;
// setCallback may be called from any thread. The frame callback runs on the
// decoding thread, without the decoder's lock held.
class DesktopHEVCDecoder final : public DesktopVideoDecoder {
 public:
  using SessionFactory = std::function<video::HevcDecompressionSession::Made(
      ByteView vps, ByteView sps, ByteView pps, video::HevcDecompressionSession::Output output)>;
  // Where trace lines go (standard error unless a test says otherwise).
  using TraceSink = std::function<void(std::string_view line)>;

  struct Options {
    // Writes a line per key frame; the environment's HX_HEVC_TRACE=1 when absent.
    std::optional<bool> trace;
    TraceSink traceSink;
    // libavcodec's HEVC decoder when empty.
    SessionFactory sessionFactory;
    std::function<bool()> decodingSupported;
  };

  explicit DesktopHEVCDecoder(std::shared_ptr<DesktopDecoderRelay> failures);
  DesktopHEVCDecoder(std::shared_ptr<DesktopDecoderRelay> failures, Options options);
  ~DesktopHEVCDecoder() override;
  DesktopHEVCDecoder(const DesktopHEVCDecoder&) = delete;
  DesktopHEVCDecoder& operator=(const DesktopHEVCDecoder&) = delete;

  void setCallback(Callback callback) override;
  std::string implementationName() const override;
  int startDecode(int numberOfCores) override;
  int decode(const EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) override;
  int release() override;

  // The NAL units of an Annex-B buffer, without their start codes; units
  // shorter than 2 bytes and bytes before the first start code are left out.
  static std::vector<ByteView> splitAnnexB(ByteView buffer);

 private:
  struct DecodeContext {
    std::uint32_t timeStamp = 0;
    std::int64_t captureMS = 0;
  };

  void onDecoded(video::DecodeStatus status, std::shared_ptr<const PixelBuffer> picture,
                 std::uint64_t reference);
  void dropSession();

  std::shared_ptr<DesktopDecoderRelay> failures_;
  bool trace_ = false;
  TraceSink traceSink_;
  SessionFactory sessionFactory_;
  std::function<bool()> decodingSupported_;

  std::unique_ptr<video::HevcDecompressionSession> session_;
  std::map<int, Bytes> parameterSets_;
  Bytes sample_;
  // Contexts of samples inside the decoder, by the reference they went in
  // with; a picture the decoder never returns has its context dropped once
  // too many wait.
  std::map<std::uint64_t, DecodeContext> contexts_;
  std::uint64_t nextReference_ = 1;

  DecodedFrameCallback callback_;
};

}  // namespace hx
