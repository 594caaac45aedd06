#pragma once

// One desktop session's WebRTC peer connection, host end (or viewer end when
// made with isHost false): its data channels and video track, negotiation
// and ICE with connection recovery, the outbound and inbound paths of
// session messages, and the statistics that step the sender's minimum
// bitrate.
//
// Threads: everything runs on the session's loop, except the input callback,
// which runs on the engine's receiving thread, and the video feed, which
// takes frames from any thread and encodes them on the encode-feed queue.
// Callbacks hold the session weakly; after close() none of them runs.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/video/desktop_codec_failure_relay.h"
#include "common/video/desktop_frame_delivery_meter.h"
#include "common/video/desktop_video_codec_factories.h"
#include "common/video/desktop_video_feed.h"
#include "common/video/desktop_video_send_stream.h"
#include "core/media/desktop_direct_rate_hold.h"
#include "core/media/desktop_statistics_reader.h"
#include "core/protocol/clipboard_chunk.h"
#include "core/protocol/desktop_experience_mode.h"
#include "core/protocol/relay_ice.h"
#include "core/protocol/session_message.h"
#include "core/protocol/signal_message.h"
#include "core/protocol/video_quality.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/log.h"
#include "platform/webrtc/peer_connection.h"

namespace hx {

class RTCSession : public std::enable_shared_from_this<RTCSession> {
 public:
  struct Options {
    bool isHost = true;
    std::vector<RelayICE> iceServers;
    std::string preferredCodec = "VP9";
    bool interactiveV2 = false;
  };
  struct Dependencies {
    // Null: WebRTCFactoryConfig::makeFactory.
    std::shared_ptr<webrtc::PeerConnectionFactory> factory;
    // Shared with the session's encoders and decoders. Null: a new one, with
    // refinement exactly when HX_HEVC_REFINEMENT is "1".
    std::shared_ptr<DesktopCodecFailureRelay> codecControl;
    // Besides the host's own HEVC encoder (host end). Without createH264,
    // the host's DesktopH264Encoder; without native codecs and createNative,
    // the engine's nativeVideoCodecs() with DesktopNativeVideoEncoder.
    DesktopVideoEncoderFactory::Codecs encoders;
    // The encode-feed queue (host end): its own thread, so encoding never
    // waits behind the loop. Without one the session sends no video.
    EventLoop* videoQueue = nullptr;
  };

  // Input that went straight to the input callback, told to the loop so the
  // owner can count it: packets since the last report, and whether any of
  // them was more than a pointer move.
  struct InputActivity {
    std::int64_t packets = 0;
    bool beyondPointerMoves = false;
  };

  // Limits of the message paths.
  static constexpr std::size_t kMaxQueuedMessages = 128;
  static constexpr std::size_t kMaxBulkMessages = 8448;
  static constexpr std::size_t kMaxBulkBytes = 50331648;
  static constexpr std::uint64_t kReliableBufferLimit = 16383;
  static constexpr std::uint64_t kStatisticsBufferLimit = 4095;
  static constexpr std::uint64_t kPointerBufferLimit = 1199;
  static constexpr std::size_t kMaxRemoteSdpBytes = 128000;  // refused at this size
  static constexpr std::size_t kMaxCandidateBytes = 8192;    // refused at this size
  static constexpr std::size_t kMaxPendingCandidates = 128;
  static constexpr std::int64_t kLowestBitrate = DesktopDirectRateHold::lowestFloor;

  static std::shared_ptr<RTCSession> create(EventLoop& loop, Options options,
                                            Dependencies dependencies);
  static std::shared_ptr<RTCSession> create(EventLoop& loop, Options options) {
    return create(loop, std::move(options), Dependencies());
  }
  ~RTCSession();
  RTCSession(const RTCSession&) = delete;
  RTCSession& operator=(const RTCSession&) = delete;

  // --- callbacks, set by the owner right after construction ---
  std::function<void(const SignalMessage&)> onSignal;
  std::function<void(const SessionMessage&)> onMessage;
  std::function<void(std::shared_ptr<webrtc::RemoteVideoTrack>)> onVideo;
  std::function<void(webrtc::PeerConnectionState)> onState;
  std::function<void()> onChannelsReady;
  std::function<void()> onControlClosed;
  std::function<void(const std::string&)> onError;
  std::function<void()> onVideoRefresh;
  std::function<void()> onCodecFailure;
  std::function<void(InputActivity)> onInputActivity;
  // Receives input packets on the engine's receiving thread; replaced under
  // the session's input lock.
  void setInputCallback(std::function<void(const InputPacket&)> callback);

  // --- outbound messages ---
  void send(const SessionMessage& message, bool pointer = false);
  void sendClipboard(const std::vector<ClipboardChunk>& chunks, std::function<void()> completion);
  void resetInput(const InputPacket& packet);
  // Whether a pointer-channel message sent now would be dropped: the channel
  // is not open, or holds more than its buffer limit.
  bool pointerBusy() const;
  void acknowledgeClipboard(const Uuid& id);
  // Viewer end: a fresh key frame, please.
  void requestVideoRefresh();

  // --- negotiation and ICE ---
  void setSignalingAvailable(bool available);
  void makeOffer(bool restart);
  void setRemoteDescription(const std::string& type, const std::string& sdp);
  void addRemoteCandidate(const std::string& sdp, const std::optional<std::string>& mid,
                          std::int32_t index);
  bool applyICEServers(const std::vector<RelayICE>& entries);

  // --- video sender and statistics ---
  void setVideoQuality(Quality quality, std::optional<VideoFrameRate> frameRate,
                       VideoCompression compression, DesktopExperienceMode experience);
  void applySenderParameters(bool holdResolution, std::optional<std::int64_t> minimum,
                             Quality quality, std::optional<VideoFrameRate> frameRate,
                             VideoCompression compression, DesktopExperienceMode experience);
  // A captured frame for the video track; any thread. Only the newest frame
  // waits for the encoder.
  void feedVideo(std::shared_ptr<const PixelBuffer> picture, std::int64_t timestampNs,
                 std::optional<DesktopCaptureMetadata> metadata);
  // The completion runs later on the loop, or never when the session closes first.
  void collectStatistics(std::function<void(SessionStatistics)> completion);

  void close();

  // --- state the owner reads ---
  bool closed() const { return closed_; }
  bool codecFailed() const { return codecFailed_; }
  bool isHost() const { return options_.isHost; }
  const std::string& instanceID() const { return instanceID_; }
  webrtc::PeerConnection* peer() const { return peer_.get(); }
  std::shared_ptr<webrtc::EncodedVideoSender> videoSender() const { return videoSender_; }
  const std::shared_ptr<DesktopCodecFailureRelay>& codecControl() const { return codecControl_; }
  const std::shared_ptr<DesktopVideoEncoderFactory>& encoderFactory() const {
    return encoderFactory_;
  }
  std::optional<std::int64_t> appliedFloor() const { return appliedFloor_; }
  const std::optional<DesktopDirectRateHold>& rateHold() const { return rateHold_; }
  const DesktopFrameDeliveryMeter& deliveryMeter() const { return deliveryMeter_; }
  // Viewer end: an owner that takes the video track's sink over counts each
  // frame here itself.
  DesktopFrameDeliveryMeter& deliveryMeter() { return deliveryMeter_; }

 private:
  RTCSession(EventLoop& loop, Options options, Dependencies dependencies);
  void start();

  // channels (construction, adoption, events)
  void wireChannel(const std::shared_ptr<webrtc::DataChannel>& channel);
  void adoptChannel(std::shared_ptr<webrtc::DataChannel> channel);
  void channelStateChanged(webrtc::DataChannelState state);
  bool isOpen(const std::shared_ptr<webrtc::DataChannel>& channel) const;

  // inbound
  void receive(const std::string& label, ByteView data);
  void dispatch(const SessionMessage& message, const std::string& label);
  void noteFastInput(const InputPacket& packet);

  // outbound
  void flushReliable();
  void flushBulk();
  void enqueueBulk(std::string encoded);
  void flushPendingScroll();
  bool sendEncoded(webrtc::DataChannel& channel, const std::string& encoded);

  // negotiation
  void reportError(const std::string& text);
  void connectionStateChanged(webrtc::PeerConnectionState state);
  void startRecovery(webrtc::PeerConnectionState state);
  void cancelRecovery();
  void localCandidate(const webrtc::IceCandidate& candidate);

  void stepRateHold(const DesktopMediaSnapshot& media, MonotonicTime now);
  void stopVideo();
  template <class F>
  auto guarded(F fn);

  EventLoop& loop_;
  const Options options_;
  const std::string instanceID_;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory_;
  std::shared_ptr<DesktopCodecFailureRelay> codecControl_;
  std::shared_ptr<DesktopVideoEncoderFactory> encoderFactory_;
  EventLoop* videoQueue_ = nullptr;
  std::shared_ptr<DesktopVideoFeed> videoFeed_;
  std::shared_ptr<DesktopVideoSendStream> sendStream_;
  std::shared_ptr<webrtc::PeerConnection> peer_;
  std::shared_ptr<webrtc::EncodedVideoSender> videoSender_;
  std::shared_ptr<webrtc::DataChannel> reliable_;
  std::shared_ptr<webrtc::DataChannel> pointer_;
  std::shared_ptr<webrtc::DataChannel> bulk_;
  std::vector<std::shared_ptr<webrtc::RemoteVideoTrack>> remoteTracks_;

  std::optional<MonotonicTime> lastRefreshRequest_;
  std::deque<std::string> bulkOutgoing_;
  std::size_t bulkBytes_ = 0;
  std::optional<std::string> pendingStatistics_;
  std::optional<InputPacket> pendingScroll_;
  Timer scrollFlush_;
  bool flushingScroll_ = false;
  std::optional<Uuid> clipboardBarrier_;
  std::function<void()> clipboardCompletion_;
  Timer barrierTimeout_;
  std::vector<SessionMessage> blockedInput_;
  std::deque<std::string> outgoing_;
  std::optional<std::string> pendingCursor_;

  std::mutex inputLock_;
  std::function<void(const InputPacket&)> inputCallback_;
  std::atomic<std::int64_t> fastInputPackets_ = 0;
  std::atomic<bool> fastInputBeyondMoves_ = false;
  std::atomic<bool> fastInputPosted_ = false;

  std::atomic<bool> closed_ = false;

  int remoteSDPRevision_ = 0;
  std::vector<webrtc::IceCandidate> pendingICE_;
  struct Recovery {
    bool initial = false;
    Timer timer;
  };
  std::unique_ptr<Recovery> recovery_;
  bool waitingForInitialICE_ = false;
  bool signalingAvailable_ = true;
  bool pendingRestart_ = false;
  bool makingOffer_ = false;

  bool codecFailed_ = false;
  struct QualitySettings {
    Quality quality;
    std::optional<VideoFrameRate> frameRate;
    VideoCompression compression;
    DesktopExperienceMode experience;
  };
  std::optional<QualitySettings> qualitySettings_;
  std::optional<DesktopDirectRateHold> rateHold_;
  std::optional<std::int64_t> appliedFloor_;
  DesktopStatisticsReader statsReader_;
  DesktopFrameDeliveryMeter deliveryMeter_;
  Logger recoveryLog_{"Recovery"};
};

}  // namespace hx
