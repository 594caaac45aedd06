#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "host/desktop/desktop_capture_pixel_buffer.h"
#include "host/desktop/desktop_decoder_relay.h"
#include "platform/decoder/hevc_decompression_session.h"

namespace hx {

// One encoded picture as the receiving end hands it to a decoder.
struct DesktopEncodedImage {
  // Annex-B byte stream of one access unit.
  ByteView buffer;
  std::uint32_t timeStamp = 0;  // RTP timestamp
  std::int64_t captureTimeMs = 0;
  bool keyFrame = false;
};

// One decoded picture on its way to the renderer.
struct DesktopDecodedFrame {
  std::shared_ptr<const PixelBuffer> buffer;
  int rotation = 0;
  std::int64_t timeStampNs = 0;
  std::uint32_t rtpTimestamp = 0;
};

// The H.265 decoder of the desktop video: splits Annex-B access units into
// NAL units, keeps the newest VPS, SPS and PPS, keeps one decompression
// session for as long as they stay the same, and hands decoded pictures to
// the frame callback with the capture time and RTP timestamp of their image.
//
// Threads: decode, startDecode and releaseDecoder run on one decoding
// thread; setCallback may be called from any thread. The frame callback runs
// on the decoding thread, without the decoder's lock held.
class DesktopHEVCDecoder {
 public:
  using FrameCallback = std::function<void(const DesktopDecodedFrame&)>;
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
  ~DesktopHEVCDecoder();
  DesktopHEVCDecoder(const DesktopHEVCDecoder&) = delete;
  DesktopHEVCDecoder& operator=(const DesktopHEVCDecoder&) = delete;

  // The codec operations: 0 for success, -1 for an error.
  void setCallback(FrameCallback callback);
  int startDecode(int numberOfCores);
  int releaseDecoder();
  int decode(const DesktopEncodedImage& image, bool missingFrames, std::int64_t renderTimeMs);
  std::string_view implementationName() const;

  // The NAL units of an Annex-B buffer, without their start codes; units
  // shorter than 2 bytes and bytes before the first start code are left out.
  static std::vector<ByteView> splitAnnexB(ByteView buffer);

 private:
  struct DecodeContext {
    std::uint32_t timeStamp = 0;
    std::int64_t captureMS = 0;
  };

  void onDecoded(video::DecodeStatus status, std::shared_ptr<const video::DecodedImage> image,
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

  std::mutex lock_;
  FrameCallback callback_;
};

}  // namespace hx
