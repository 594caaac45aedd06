#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/video/desktop_codec_failure_relay.h"
#include "common/video/desktop_video_codec.h"
#include "core/base/time.h"
#include "platform/runtime/event_loop.h"
#include "platform/webrtc/video_track.h"
#include "remote/viewer/desktop_frame.h"

namespace hx {

// The viewer's end of the desktop video: the sink of the track the host
// sends. Each whole frame is counted (the session's delivery meter) and a
// copy of it goes to the decoding thread, never decoded on the engine's
// streaming thread. The decoder follows the track's codec: "H265", "H264",
// "VP9" or "AV1". A unit that does not decode is counted and asks the host
// for a key frame (at most every half second while units keep failing).
// Decoding starts at a key frame: units before it are dropped and a key
// frame is asked for. A key frame supersedes every unit still waiting for
// the decoder, which skips them. When units wait for the decoder faster than
// it takes them, the ones that depend on others are dropped until a key
// frame comes, which is asked for likewise.
class DesktopVideoReceiver : public std::enable_shared_from_this<DesktopVideoReceiver> {
 public:
  // Units waiting for the decoder beyond which the rest wait for a key frame.
  static constexpr std::int64_t kMaxWaitingUnits = 30;
  static constexpr Seconds kKeyFrameRequestSpacing{0.5};

  struct Parts {
    // A thread of its own: every unit is decoded there.
    EventLoop& decoding;
    // Shared with the session: its reset requests reach the decoder, and a
    // decoder that cannot work reports there.
    std::shared_ptr<DesktopCodecFailureRelay> codecControl;
    // Counts each frame as it arrives, on the streaming thread.
    std::function<void(std::uint32_t rtpTimestamp)> noteFrame;
    // Asks the host for a key frame; called on the decoding thread.
    std::function<void()> requestKeyFrame;
    // Every decoded picture, on the decoding thread.
    std::function<void(DesktopFrame)> present;
    // For the spacing of key-frame requests.
    std::function<MonotonicTime()> clock = MonotonicClock::now;
  };

  struct Counters {
    std::int64_t received = 0;
    std::int64_t decoded = 0;
    // Units given to the decoder that did not decode.
    std::int64_t failed = 0;
    // Units dropped unseen while the decoder was behind or missing.
    std::int64_t dropped = 0;
    friend bool operator==(const Counters&, const Counters&) = default;
  };

  static std::shared_ptr<DesktopVideoReceiver> create(Parts parts);
  DesktopVideoReceiver(const DesktopVideoReceiver&) = delete;
  DesktopVideoReceiver& operator=(const DesktopVideoReceiver&) = delete;

  // The decoder for a codec the host sends; null for one this side does
  // not decode.
  static std::unique_ptr<DesktopVideoDecoder> makeDecoder(const std::string& codecName,
                                                         std::shared_ptr<DesktopCodecFailureRelay> codecControl);

  // Becomes the track's sink (in place of the delivery meter's).
  void attach(webrtc::RemoteVideoTrack& track);
  // One whole frame of `codecName`, on the streaming thread.
  void receive(const std::string& codecName, const webrtc::ReceivedVideoFrame& frame);
  // Nothing is decoded or presented after this; any thread.
  void close();

  Counters counters() const;

 private:
  explicit DesktopVideoReceiver(Parts parts) : parts_(std::move(parts)) {}
  void decode(const std::string& codecName, EncodedImage image);  // decoding thread
  void askForKeyFrame();                                           // decoding thread

  Parts parts_;
  std::atomic<bool> closed_ = false;
  // Units queued for the decoder in the current generation; a key frame
  // starts a new one, and units of an older one are skipped.
  std::atomic<std::int64_t> waiting_ = 0;
  std::atomic<std::uint64_t> generation_ = 0;
  // Streaming thread only: units are dropped until a key frame comes, as
  // they are at the start (the host's first key frame may have come before
  // the sink was attached).
  bool awaitingKeyFrame_ = true;

  // Decoding thread only.
  std::unique_ptr<DesktopVideoDecoder> decoder_;
  std::string decoderCodec_;
  std::optional<MonotonicTime> lastKeyFrameRequest_;

  std::atomic<std::int64_t> received_ = 0;
  std::atomic<std::int64_t> decoded_ = 0;
  std::atomic<std::int64_t> failed_ = 0;
  std::atomic<std::int64_t> dropped_ = 0;
};

}  // namespace hx
