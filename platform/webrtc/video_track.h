#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "platform/webrtc/webrtc_types.h"

namespace hx::webrtc {

// What a sent video track offers: its identifiers and the codecs, in the
// order of preference the offer lists them. Codec names the engine packetizes
// are "H265" (RFC 7798), "H264" (RFC 6184, packetization mode 1) and those
// of nativeVideoCodecs().
struct EncodedVideoTrackInit {
  std::string trackId;
  std::vector<std::string> streamIds;
  std::vector<VideoCodec> codecs;
};

// The engine's own video codecs, as a WebRTC engine lists them by default
// and in its order, with their format parameters: "VP9" profile 0 when the
// engine can packetize it. Their encoders are the host's to give.
std::vector<VideoCodec> nativeVideoCodecs();

// What the encoder knows about one access unit it hands over.
struct EncodedFrameInfo {
  // Capture time on the monotonic clock; the RTP timestamp follows it.
  std::int64_t captureTimeNs = 0;
  bool keyFrame = false;
  // The picture's size and how long encoding it took, for the statistics.
  int width = 0;
  int height = 0;
  double encodeSeconds = 0;
};

// A video track fed with encoded access units by the host's own encoder.
//
// The offer lists every codec of EncodedVideoTrackInit with its format
// parameters; once the peer's description is applied, negotiatedCodec() says
// which one to send. Access units are Annex-B byte streams of that codec, one
// picture each, parameter sets in front of every key frame.
//
// Threads: every member may be called from any thread. onKeyFrameRequest
// runs on the engine's streaming thread; onCodecNegotiated on the loop.
class EncodedVideoSender {
 public:
  struct Callbacks {
    // The next frame must be a key frame: the peer asked for one (PLI, FIR),
    // the connection has just come up, or the codec changed.
    std::function<void()> onKeyFrameRequest;
    std::function<void(const VideoCodec&)> onCodecNegotiated;
  };

  virtual ~EncodedVideoSender() = default;

  virtual const std::string& trackId() const = 0;
  virtual std::optional<VideoCodec> negotiatedCodec() const = 0;

  // Packetizes and sends one access unit of the negotiated codec. False,
  // and nothing sent, until a codec is negotiated and the connection is up,
  // and for an empty unit.
  virtual bool sendFrame(ByteView accessUnit, const EncodedFrameInfo& info) = 0;

  virtual RtpParameters parameters() const = 0;
  // Stores the parameters for the encoder; false when the number of
  // encodings differs from parameters()'s.
  virtual bool setParameters(const RtpParameters& parameters) = 0;
  // The peer connection's bandwidth-estimator bounds (PeerConnection::setBitrates).
  virtual BitrateSettings bitrates() const = 0;

  virtual void setCallbacks(Callbacks callbacks) = 0;
};

// One received video frame: the access unit as the peer sent it (Annex-B)
// and the RTP timestamp that names it.
struct ReceivedVideoFrame {
  ByteView accessUnit;
  std::uint32_t rtpTimestamp = 0;
  bool keyFrame = false;
};

// A video track the peer sends.
class RemoteVideoTrack {
 public:
  using Sink = std::function<void(const ReceivedVideoFrame&)>;

  virtual ~RemoteVideoTrack() = default;

  virtual const std::string& trackId() const = 0;
  // The codec the peer sends ("H265", "H264").
  virtual const std::string& codecName() const = 0;
  // Replaces the sink that receives every whole frame, on the engine's
  // streaming thread; frames that arrive with no sink set are dropped. Once
  // it returns the old sink is not called again. Any thread.
  virtual void setSink(Sink sink) = 0;
};

}  // namespace hx::webrtc
