#pragma once

// The stamped 1080p screen of the glass-to-glass benchmarks and what reads
// it back: every frame a 30 fps drawer puts on an X screen carries its number
// in its pixels, and a receiving engine's decoder reads the number from each
// decoded picture, so that the time from drawing a frame to holding it
// decoded can be taken on any road between the two. Also the in-process road
// (screen capture -> encoder -> engine -> engine -> decoder, in this
// process) and bare libx265 on the same pictures, for the benchmarks that
// set their figures beside them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/video/desktop_codec_failure_relay.h"
#include "common/video/desktop_video_codec.h"
#include "platform/capture/captured_image.h"
#include "platform/capture/screen_capture_source.h"
#include "platform/runtime/event_loop.h"
#include "platform/webrtc/video_track.h"
#include "platform/webrtc/webrtc_types.h"
#include "tests/support/x_drawing_client.h"

namespace hx::bench {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kWarmupFrames = 60;
constexpr int kMeasuredFrames = 300;

constexpr std::uint32_t kBackground = 0x303438;

// What frame `index` draws over the background, in order: its number along
// the top edge, a sliding panel and shifting stripes.
std::vector<std::pair<test::XDrawingClient::Rect, std::uint32_t>> scene(int index);
// The frame number a picture of the screen carries.
int readStamp(const PixelBuffer& picture);

double percentile(std::vector<double> values, double p);
// Milliseconds on the monotonic clock.
double nowMs();

// Draws frames 0 ... total - 1 with `painter` (or `draw(index)`), each on
// its 30 fps deadline, from a thread of its own.
class FrameDrawer {
 public:
  FrameDrawer(test::XDrawingClient& painter, int total);
  FrameDrawer(std::function<void(int index)> draw, int total);
  ~FrameDrawer();
  FrameDrawer(const FrameDrawer&) = delete;
  FrameDrawer& operator=(const FrameDrawer&) = delete;

  bool done() const { return done_.load(); }
  // Waits for the last frame; when each frame was drawn (ms, nowMs()).
  std::vector<double> finish();
  // After finish(): when the screen had drawn each frame, as far as the
  // drawing client can tell (for an X screen its round trip behind the fills).
  const std::vector<double>& shownAt() const { return shownAt_; }

 private:
  std::vector<double> drawnAt_;
  std::vector<double> shownAt_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// One decoded picture at the receiving end: its frame number, when its
// access unit reached the viewer and when it was decoded.
struct Arrival {
  int stamp = 0;
  double receivedAt = 0;
  double decodedAt = 0;
};

// The viewer's decoder (DesktopHEVCDecoder for H.265, DesktopH264Decoder for
// H.264), fed from a received
// video track, noting every picture it decodes.
class Receiver {
 public:
  Receiver(EventLoop& loop, const webrtc::VideoCodec& codec);
  ~Receiver();

  // A track's sink: called on the engine's thread.
  void take(const webrtc::ReceivedVideoFrame& frame);
  std::vector<Arrival> arrivals();

 private:
  std::shared_ptr<DesktopCodecFailureRelay> relay_;
  std::unique_ptr<DesktopVideoDecoder> decoder_;
  std::mutex mutex_;
  double receivedAt_ = 0;
  std::vector<Arrival> arrivals_;
};

// Draw-to-decoded times of the measured frames (those after the warm-up),
// the first decode of each.
std::vector<double> glassToGlassTimes(const std::vector<Arrival>& arrivals, const std::vector<double>& drawnAt);
// True once the last frame drawn was decoded.
bool lastFrameDecoded(const std::vector<Arrival>& arrivals);

// The pictures of frame `index`, drawn into memory the way the server draws
// them and converted the way capture converts them.
std::shared_ptr<capture::CapturedImage> renderInMemory(int index);

// libx265 alone, opened as the compression session opens it: per-frame
// encode times in ms of frames firstIndex ... firstIndex + count - 1, after
// an untimed key frame. Back to back, each picture follows the last as soon
// as it is drawn; paced, pictures are handed over on the frame clock, as the
// live encoder gets them.
std::vector<double> bareEncodeTimes(int firstIndex, int count, bool paced);

// Hands the pictures of frames firstIndex ... firstIndex + count - 1 to
// `encode(picture, i, key)`, after an untimed key frame, back to back or on
// the frame clock; the time of each timed call in ms.
template <class Encode>
std::vector<double> encodeTimes(int firstIndex, int count, bool paced, Encode encode) {
  const auto frameClock = std::chrono::steady_clock::now();
  std::vector<double> times;
  for (int i = -1; i < count; ++i) {
    const bool key = i < 0;
    const auto nv12 = renderInMemory(firstIndex + std::max(i, 0));
    if (paced)
      std::this_thread::sleep_until(frameClock + std::chrono::microseconds(1'000'000LL * (i + 1) / kFps));
    const double start = nowMs();
    encode(*nv12, i, key);
    if (!key) times.push_back(nowMs() - start);
  }
  return times;
}

// The road in one process, on loopback: a private 1080p Xvfb drawn by a
// FrameDrawer -> screen capture -> the encode feed and our encoder ->
// the engine -> a receiving engine -> our decoder.
enum class RoadCodec { h265, vp9, av1, h264 };
// The bit rate the session's encoder aims at for `codec`.
std::int64_t roadBitrate(RoadCodec codec);
struct RoadTimes {
  // Empty when no video reached the viewer.
  std::vector<double> glassToGlass;
  // Where the time goes: drawing to the picture leaving capture; from there
  // through the feed, the encoder and both engines to the viewer; decoding.
  std::vector<double> capture, transit, decode;
  // Capture in its steps: the server drawing the frame (to the drawing
  // client's round trip); from there grabbing and converting it until the
  // picture leaves capture.
  std::vector<double> draw, grab;
  // Transit in its steps: the hop to the encode-feed queue; the encoder
  // layer; handing the access unit to the engine; both engines up to the
  // whole access unit at the viewer.
  std::vector<double> feed, encode, handOff, engines;
};
// The road on a private 1080p Xvfb.
RoadTimes inProcessRoad(RoadCodec codec);
// The screen a road draws its frames on and captures them from: `draw(i)`
// puts frame i over the background and returns once the screen has it;
// `draw(-1)` the background alone.
struct RoadScreen {
  std::shared_ptr<capture::ScreenCaptureSource> source;
  std::function<void(int index)> draw;
};
RoadTimes inProcessRoad(RoadCodec codec, const RoadScreen& desktop);

}  // namespace hx::bench
