#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/event_loop.h"
#include "platform/webrtc/video_track.h"
#include "tests/support/h264_stream.h"

namespace hx {
class DesktopCodecFailureRelay;
class DesktopVideoDecoder;
}  // namespace hx

namespace hx::test {

// The device's decoder for the session's codec ("H265" or "H264"), keeping
// every picture it decodes with when it came (seconds on the monotonic
// clock), for the whole-host tests that look at what the device sees.
class DecodedPictures {
 public:
  struct Picture {
    double at = 0;
    bool key = false;
    DecodedPicture planes;
  };

  DecodedPictures(EventLoop& loop, const std::string& codec);
  ~DecodedPictures();

  // One access unit of the host's video track, on the engine's thread.
  void take(const webrtc::ReceivedVideoFrame& frame);
  std::vector<Picture> since(double at);

 private:
  std::shared_ptr<DesktopCodecFailureRelay> relay_;
  std::unique_ptr<DesktopVideoDecoder> decoder_;
  bool lastKey_ = false;  // engine's thread only
  std::mutex mutex_;
  std::vector<Picture> pictures_;
};

}  // namespace hx::test
