#pragma once

// The H.264 decoder of the desktop video, for the viewer: each image is one
// Annex-B access unit with its SPS and PPS in band, decoded by libavcodec;
// every picture goes to the frame callback with its image's RTP timestamp
// and capture time. A unit that does not decode (damaged, cut short, or
// referring to a picture the decoder never had) fails the call, so the
// viewer can ask for a key frame; the next key frame decodes as if nothing
// had happened. The streams have no B-frames: each unit's picture comes out
// within its own call. A reset the session asked for starts a fresh decoder.
//
// Threads: decode, startDecode and release run on one decoding thread;
// setCallback may be called from any thread. The frame callback runs on the
// decoding thread, without the decoder's lock held.

#include <cstdint>
#include <memory>
#include <string>

#include "common/video/desktop_decoder_relay.h"
#include "common/video/desktop_video_codec.h"
#include "platform/decoder/hevc_decompression_session.h"

namespace hx {

class DesktopH264Decoder final : public DesktopVideoDecoder {
 public:
  // `failures` hears of a decoder that cannot work at all and hands over the
  // session's reset requests; may be null.
  explicit DesktopH264Decoder(std::shared_ptr<DesktopDecoderRelay> failures);
  ~DesktopH264Decoder() override;
  DesktopH264Decoder(const DesktopH264Decoder&) = delete;
  DesktopH264Decoder& operator=(const DesktopH264Decoder&) = delete;

  void setCallback(Callback callback) override;
  std::string implementationName() const override;
  // -1 when this build cannot decode H.264.
  int startDecode(int numberOfCores) override;
  // -1 for an image that does not decode to a sound picture (or before
  // startDecode).
  int decode(const EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) override;
  int release() override;

 private:
  static constexpr int kSliceNalType = 1;
  static constexpr int kIdrSliceNalType = 5;

  // Whether an access unit holds a slice of a picture.
  static bool carriesPicture(ByteView accessUnit);
  bool makeSession();
  void onDecoded(video::DecodeStatus status, std::shared_ptr<const PixelBuffer> picture);

  std::shared_ptr<DesktopDecoderRelay> failures_;
  std::unique_ptr<video::HevcDecompressionSession> session_;
  // The image being decoded: its picture comes out within decode.
  const EncodedImage* current_ = nullptr;
  bool damagedPicture_ = false;
  int pictures_ = 0;

  DecodedFrameCallback callback_;
};

}  // namespace hx
