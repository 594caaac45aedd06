#pragma once

// What the desktop session's video path and its codecs say to each other:
// the pictures an encoder takes, the encoded images it gives back and a
// decoder takes, and the two codec interfaces the codec factories hand out.
// Codec calls answer 0 for success and -1 for an error.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/video/desktop_capture_pixel_buffer.h"
#include "core/base/bytes.h"
#include "platform/video/pixel_buffer.h"

namespace hx {

inline constexpr int kVideoCodecOK = 0;
inline constexpr int kVideoCodecError = -1;

// Numbered as WebRTC numbers them.
enum class VideoFrameType { key = 3, delta = 4 };
enum class VideoContentType { unspecified = 0, screenshare = 1 };

// One picture on its way to an encoder.
struct DesktopVideoFrame {
  // As the encode feed wrapped it; null for a frame without a native picture.
  std::shared_ptr<const DesktopCapturePixelBuffer> buffer;
  std::uint32_t timeStamp = 0;   // RTP, 90 kHz
  std::int64_t timeStampNs = 0;  // capture time on the monotonic clock
};

// One encoded picture: an Annex-B access unit and what is known of it.
struct EncodedImage {
  Bytes buffer;
  int encodedWidth = 0;
  int encodedHeight = 0;
  std::uint32_t timeStamp = 0;
  std::int64_t captureTimeMs = 0;
  std::int64_t encodeStartMs = 0;
  std::int64_t encodeFinishMs = 0;
  VideoFrameType frameType = VideoFrameType::delta;
  int rotation = 0;
  VideoContentType contentType = VideoContentType::screenshare;
};

// How the sending stream starts an encoder.
struct VideoEncoderSettings {
  std::string codecName;
  int width = 0;
  int height = 0;
  std::uint32_t startBitrateKbps = 0;
  std::uint32_t maxFramerate = 0;
};

// An encoder as the sending video stream drives it: started for a size and
// rate, fed one frame at a time, told new rates, released. Calls come one
// at a time; the callback may run on another thread.
class DesktopVideoEncoder {
 public:
  using Callback = std::function<bool(const EncodedImage&)>;

  virtual ~DesktopVideoEncoder() = default;

  virtual void setCallback(Callback callback) = 0;
  virtual std::string implementationName() const = 0;
  virtual int startEncode(const VideoEncoderSettings& settings, int numberOfCores) = 0;
  virtual int encode(const DesktopVideoFrame& frame,
                     const std::vector<VideoFrameType>& frameTypes) = 0;
  virtual int setRates(std::uint32_t bitrateKbps, std::uint32_t framerate) = 0;
  virtual int release() = 0;
};

// One decoded picture.
struct DecodedVideoFrame {
  std::shared_ptr<const PixelBuffer> buffer;
  std::int64_t timeStampNs = 0;
  std::uint32_t timeStamp = 0;
};

// A capture time in milliseconds, as an image carries it, in nanoseconds, as
// a decoded frame carries it; a peer's value too large for that is held at
// the limit instead of wrapping.
inline std::int64_t captureNanoseconds(std::int64_t ms) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns)) {
    return ms < 0 ? std::numeric_limits<std::int64_t>::min()
                  : std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

class DesktopVideoDecoder {
 public:
  using Callback = std::function<void(const DecodedVideoFrame&)>;

  virtual ~DesktopVideoDecoder() = default;

  virtual void setCallback(Callback callback) = 0;
  virtual std::string implementationName() const = 0;
  virtual int startDecode(int numberOfCores) = 0;
  virtual int decode(const EncodedImage& image, bool missingFrames, std::int64_t renderTimeMs) = 0;
  virtual int release() = 0;
};

// A decoder's frame callback: replaced from any thread, called on the
// decoding thread without its lock held.
class DecodedFrameCallback {
 public:
  void set(DesktopVideoDecoder::Callback callback) {
    std::lock_guard guard(lock_);
    callback_ = std::move(callback);
  }
  // Hands `picture` on with the times of `image`, the image it came from.
  void deliver(std::shared_ptr<const PixelBuffer> picture, const EncodedImage& image) {
    deliver(DecodedVideoFrame{std::move(picture), captureNanoseconds(image.captureTimeMs), image.timeStamp});
  }
  void deliver(const DecodedVideoFrame& frame) {
    DesktopVideoDecoder::Callback callback;
    {
      std::lock_guard guard(lock_);
      callback = callback_;
    }
    if (callback) callback(frame);
  }

 private:
  std::mutex lock_;
  DesktopVideoDecoder::Callback callback_;
};

}  // namespace hx
