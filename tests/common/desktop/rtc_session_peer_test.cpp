// The desktop session with real viewers, signalled directly by the test:
// headless Chromium (channels, H.264, statistics) and werift (the host's own
// H.265).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "common/desktop/rtc_session.h"
#include "common/video/desktop_h264_encoder.h"
#include "common/video/desktop_native_video_encoder.h"
#include "core/codec/uuid.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/encoded_video_clip.h"
#include "tests/support/hevc_stream_check.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_pictures.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx {
namespace {

using webrtc::PeerConnectionState;

class RTCSessionPeerTest : public ::testing::Test {
 protected:
  EventLoop loop;
  std::optional<test::RemotePeer> peer;
  std::shared_ptr<RTCSession> session;
  std::vector<Json> localCandidates;
  std::optional<std::string> offer;
  std::vector<SessionMessage> received;
  std::vector<PeerConnectionState> states;
  int channelsReady = 0;

  void start(std::vector<std::string> command, EventLoop* videoQueue = nullptr,
             VideoCompression compression = VideoCompression::hevc,
             DesktopVideoEncoderFactory::Codecs encoders = {}) {
    peer.emplace(std::move(command));
    RTCSession::Options options;
    options.preferredCodec = std::string(preferredCodec(compression));
    options.interactiveV2 = true;
    RTCSession::Dependencies dependencies;
    dependencies.factory = webrtc::makeGstPeerConnectionFactory(loop);
    dependencies.videoQueue = videoQueue;
    dependencies.encoders = std::move(encoders);
    session = RTCSession::create(loop, options, dependencies);
    session->onSignal = [this](const SignalMessage& message) {
      if (const auto* sdp = message.get<SignalMessage::Sdp>()) offer = sdp->value;
      if (const auto* ice = message.get<SignalMessage::Ice>()) {
        Json candidate = {{"candidate", ice->sdp}, {"sdpMLineIndex", ice->index}};
        if (ice->mid) candidate["sdpMid"] = *ice->mid;
        localCandidates.push_back(candidate);
      }
    };
    session->onMessage = [this](const SessionMessage& message) { received.push_back(message); };
    session->onState = [this](PeerConnectionState state) { states.push_back(state); };
    session->onChannelsReady = [this] { ++channelsReady; };
    session->setVideoQuality(Quality::balanced, VideoFrameRate::standard, compression,
                             DesktopExperienceMode::automatic);
  }
  void TearDown() override {
    if (session) session->close();
  }

  // The session's offer, answered by the peer.
  std::string negotiate() {
    session->makeOffer(false);
    EXPECT_TRUE(loop.runUntil([&] { return offer.has_value(); }, Seconds(20)));
    const Json answer = peer->request({{"op", "answer"}, {"sdp", offer.value_or("")}});
    session->setRemoteDescription("answer", answer["sdp"]);
    return offer.value_or("");
  }

  // Trickles candidates both ways until the session is connected with its
  // channels open.
  void connect() {
    for (int round = 0; round < 400; ++round) {
      const Json reply = peer->request({{"op", "candidates"}, {"add", localCandidates}});
      localCandidates.clear();
      for (const Json& c : reply["candidates"]) {
        session->addRemoteCandidate(
            c["candidate"],
            c.contains("sdpMid") ? std::optional(c["sdpMid"].get<std::string>()) : std::nullopt,
            c.value("sdpMLineIndex", 0));
      }
      if (channelsReady > 0 && !states.empty() && states.back() == PeerConnectionState::connected)
        return;
      loop.runUntil([] { return false; }, Seconds(0.05));
    }
    FAIL() << "the session did not connect";
  }
};

TEST_F(RTCSessionPeerTest, ACallWithChromiumCarriesEveryChannelAndReportsStatistics) {
  start(test::browserPeerCommand());
  // H.265 first, then the two H.264 profiles, each with its format line.
  const std::string sdp = negotiate();
  const auto at = [&](std::string_view line) { return sdp.find(line); };
  ASSERT_NE(at("m=video 9 UDP/TLS/RTP/SAVPF 96 97 98"), std::string::npos) << sdp;
  EXPECT_NE(at("a=fmtp:96 level-id=153;profile-id=1;tier-flag=0;tx-mode=SRST"), std::string::npos);
  EXPECT_NE(at("a=fmtp:97 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c34"),
            std::string::npos);
  EXPECT_NE(at("a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e034"),
            std::string::npos);
  EXPECT_LT(at("a=rtpmap:96 H265/90000"), at("a=rtpmap:97 H264/90000"));

  connect();
  ASSERT_TRUE(session->videoSender()->negotiatedCodec());
  EXPECT_EQ(session->videoSender()->negotiatedCodec()->name, "H264");

  // Chromium sees the three channels with their options (each once its
  // page has been told of it).
  Json channels;
  loop.runUntil(
      [&] {
        channels = peer->request({{"op", "channels"}})["channels"];
        return channels.size() == 3;
      },
      Seconds(20));
  std::map<std::string, Json> byLabel;
  for (const Json& c : channels) byLabel[c["label"]] = c;
  ASSERT_EQ(byLabel.size(), 3u) << channels.dump();
  EXPECT_TRUE(byLabel["control-v1"]["ordered"].get<bool>());
  EXPECT_FALSE(byLabel["pointer-v2"]["ordered"].get<bool>());
  EXPECT_EQ(byLabel["pointer-v2"]["maxRetransmits"], 0);
  EXPECT_TRUE(byLabel["bulk-v2"]["ordered"].get<bool>());

  // A message each way on each channel.
  session->send(SessionMessage::Status{"hello"});
  session->send(SessionMessage::Terminal{Uuid::random(), Bytes{'l', 's'}});
  session->send(SessionMessage::CursorPosition{CursorState{}}, true);
  InputPacket move;
  move.sessionID = Uuid::random();
  move.sequence = 1;
  move.event = InputEvent::Move{};
  const std::pair<std::string, SessionMessage> inbound[] = {
      {"control-v1", SessionMessage::Heartbeat{}},
      {"pointer-v2", SessionMessage::Input{move}},
      {"bulk-v2", SessionMessage::Terminal{Uuid::random(), Bytes{'o', 'k'}}},
  };
  for (const auto& [label, message] : inbound) {
    peer->request({{"op", "sendText"}, {"label", label}, {"text", message.dataChannelText()}});
  }
  ASSERT_TRUE(loop.runUntil([&] { return received.size() == 3; }, Seconds(20)));
  for (const auto& [label, message] : inbound) {
    EXPECT_NE(std::find(received.begin(), received.end(), message), received.end()) << label;
  }
  Json seen;
  loop.runUntil(
      [&] {
        seen = peer->request({{"op", "channels"}})["channels"];
        return std::all_of(seen.begin(), seen.end(),
                           [](const Json& c) { return c["received"].get<int>() >= 1; });
      },
      Seconds(20));
  for (const Json& c : seen) {
    ASSERT_EQ(c["utf8"].size(), 1u) << c.dump();
    const SessionMessage message = SessionMessage::fromDataChannel(c["utf8"][0].get<std::string>());
    if (c["label"] == "control-v1") {
      EXPECT_EQ(message, SessionMessage(SessionMessage::Status{"hello"}));
    } else if (c["label"] == "bulk-v2") {
      EXPECT_NE(message.get<SessionMessage::Terminal>(), nullptr);
    } else if (c["label"] == "pointer-v2") {
      EXPECT_NE(message.get<SessionMessage::CursorPosition>(), nullptr);
    }
  }

  // Video for a while, then the statistics the session collects.
  const auto clip = test::encodedClip("H264", 320, 240, 60);
  std::vector<SessionStatistics> collected;
  for (int frame = 0; frame < 150; ++frame) {
    const std::size_t index = static_cast<std::size_t>(frame) % clip.accessUnits.size();
    session->videoSender()->sendFrame(clip.accessUnits[index], {.keyFrame = clip.keyFrames[index]});
    loop.runUntil([] { return false; }, Seconds(1.0 / 30));
    if (frame % 30 == 29)
      session->collectStatistics([&](SessionStatistics s) { collected.push_back(std::move(s)); });
  }
  ASSERT_TRUE(loop.runUntil([&] { return collected.size() == 5; }, Seconds(20)));
  const SessionStatistics& last = collected.back();
  EXPECT_NE(last.connection, "Connecting\u2026");
  EXPECT_GT(last.roundTripMS, 0);
  EXPECT_GT(last.framesPerSecond, 10);
  EXPECT_GT(last.bitrateMbps, 0);
  ASSERT_TRUE(last.media);
  EXPECT_EQ(last.media->codec, "video/H264");
  EXPECT_EQ(last.media->direction, "send");
  ASSERT_TRUE(last.transportCounters);
  ASSERT_FALSE(last.transportCounters->empty());
  EXPECT_TRUE(last.transportCounters->front().id.starts_with(session->instanceID() + ":"));
  EXPECT_GT(last.transportCounters->front().sent, 0u);
}

// One of the host's encoders as the engine drives it, noting what each
// picture was asked to be and what it became.
class RecordingEncoder final : public DesktopVideoEncoder {
 public:
  struct Picture {
    bool keyAsked = false;
    std::optional<bool> keyMade;
  };
  RecordingEncoder(std::unique_ptr<DesktopVideoEncoder> encoder,
                   std::shared_ptr<std::vector<Picture>> pictures, std::shared_ptr<std::mutex> lock)
      : encoder_(std::move(encoder)), pictures_(std::move(pictures)), lock_(std::move(lock)) {}

  void setCallback(Callback callback) override {
    encoder_->setCallback([this, callback = std::move(callback)](const EncodedImage& image) {
      {
        std::lock_guard guard(*lock_);
        if (!pictures_->empty()) pictures_->back().keyMade = image.frameType == VideoFrameType::key;
      }
      return callback(image);
    });
  }
  std::string implementationName() const override { return encoder_->implementationName(); }
  int startEncode(const VideoEncoderSettings& settings, int cores) override {
    return encoder_->startEncode(settings, cores);
  }
  int encode(const DesktopVideoFrame& frame, const std::vector<VideoFrameType>& types) override {
    {
      std::lock_guard guard(*lock_);
      pictures_->push_back(
          {std::find(types.begin(), types.end(), VideoFrameType::key) != types.end(),
           std::nullopt});
    }
    return encoder_->encode(frame, types);
  }
  int setRates(std::uint32_t kbps, std::uint32_t fps) override {
    return encoder_->setRates(kbps, fps);
  }
  int release() override { return encoder_->release(); }

 private:
  std::unique_ptr<DesktopVideoEncoder> encoder_;
  std::shared_ptr<std::vector<Picture>> pictures_;
  std::shared_ptr<std::mutex> lock_;
};

// Chromium answers H.264 whether it is preferred (compatible) or offered
// after H.265 (automatic); the host's libx264 encoder serves both entries.
TEST_F(RTCSessionPeerTest, TheHostsOwnH264ReachesChromiumAtTheSentSize) {
  for (const VideoCompression compression :
       {VideoCompression::compatible, VideoCompression::automatic}) {
    SCOPED_TRACE(std::string(preferredCodec(compression)));
    offer.reset();
    localCandidates.clear();
    states.clear();
    received.clear();
    channelsReady = 0;
    auto pictures = std::make_shared<std::vector<RecordingEncoder::Picture>>();
    auto lock = std::make_shared<std::mutex>();
    DesktopVideoEncoderFactory::Codecs encoders;
    encoders.createH264 = [pictures, lock](const webrtc::VideoCodec& codec) {
      return std::make_unique<RecordingEncoder>(std::make_unique<DesktopH264Encoder>(codec),
                                                pictures, lock);
    };
    EventLoop videoQueue;
    std::thread encoding([&] { videoQueue.run(); });
    start(test::browserPeerCommand(), &videoQueue, compression, encoders);
    const std::string sdp = negotiate();
    if (compression == VideoCompression::automatic) {
      EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 96 97 98"), std::string::npos) << sdp;
      EXPECT_NE(sdp.find("a=rtpmap:96 H265/90000"), std::string::npos);
    } else {
      EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 96 97"), std::string::npos) << sdp;
      EXPECT_EQ(sdp.find("H265"), std::string::npos);
    }
    connect();
    ASSERT_TRUE(session->videoSender()->negotiatedCodec());
    EXPECT_EQ(session->videoSender()->negotiatedCodec()->name, "H264");

    // Frames at 30 a second until Chromium has decoded a good many of them.
    constexpr int kWidth = 640;
    constexpr int kHeight = 360;
    Json video;
    for (int i = 0; i < 600; ++i) {
      const std::int64_t now =
          std::chrono::duration_cast<nanoseconds>(MonotonicClock::now().time_since_epoch()).count();
      session->feedVideo(test::desktopPicture(kWidth, kHeight, i), now,
                         DesktopCaptureMetadata(std::uint64_t(i + 1), now, 0.2, false));
      loop.runUntil([] { return false; }, Seconds(1.0 / 30));
      if (i % 15 == 14) {
        video = peer->request({{"op", "video"}});
        if (video["framesDecoded"].get<int>() >= 30) break;
      }
    }
    EXPECT_GE(video["framesDecoded"].get<int>(), 30) << video.dump();
    EXPECT_EQ(video["width"], kWidth);
    EXPECT_EQ(video["height"], kHeight);
    EXPECT_EQ(video["codec"], "video/H264");

    session->close();
    videoQueue.post([&] { videoQueue.stop(); });
    encoding.join();
    // Every key frame the engine asked for (on connecting, and each of the
    // peer's requests) came as an IDR on the very next picture.
    std::lock_guard guard(*lock);
    int asked = 0;
    for (std::size_t i = 0; i < pictures->size(); ++i) {
      const auto& picture = (*pictures)[i];
      if (!picture.keyAsked) continue;
      ++asked;
      EXPECT_EQ(picture.keyMade, true) << "picture " << i;
    }
    EXPECT_GE(asked, 1);
    session.reset();
    peer.reset();
  }
}

// The offer of the real engine for each compression choice: the preferred
// codec's entries first (H.265 only as the host's own, VP9 only in profile
// 0, no AV1 when VP9 is preferred), then the two H.264 entries.
TEST_F(RTCSessionPeerTest, EachCompressionChoiceOffersItsCodecsBeforeH264) {
  const std::vector<webrtc::VideoCodec> native = webrtc::nativeVideoCodecs();
  const bool engineHasAV1 = std::any_of(native.begin(), native.end(),
                                        [](const auto& codec) { return codec.name == "AV1"; });
  struct Case {
    VideoCompression compression;
    std::vector<std::string> rtpmaps;  // in payload order from 96
    std::vector<std::string> fmtps;
  };
  const std::string high = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c34";
  const std::string baseline =
      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e034";
  std::vector<Case> cases = {
      {VideoCompression::hevc,
       {"H265", "H264", "H264"},
       {"level-id=153;profile-id=1;tier-flag=0;tx-mode=SRST", high, baseline}},
      {VideoCompression::balanced, {"VP9", "H264", "H264"}, {"profile-id=0", high, baseline}},
      {VideoCompression::compatible, {"H264", "H264"}, {high, baseline}},
  };
  if (engineHasAV1) {
    cases.push_back({VideoCompression::efficient,
                     {"AV1", "H264", "H264"},
                     {"level-idx=5;profile=0;tier=0", high, baseline}});
  } else {
    cases.push_back({VideoCompression::efficient, {"H264", "H264"}, {high, baseline}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(preferredCodec(c.compression)));
    offer.reset();
    RTCSession::Options options;
    options.preferredCodec = std::string(preferredCodec(c.compression));
    RTCSession::Dependencies dependencies;
    dependencies.factory = webrtc::makeGstPeerConnectionFactory(loop);
    session = RTCSession::create(loop, options, dependencies);
    session->onSignal = [this](const SignalMessage& message) {
      if (const auto* sdp = message.get<SignalMessage::Sdp>()) offer = sdp->value;
    };
    session->setVideoQuality(Quality::balanced, VideoFrameRate::standard, c.compression,
                             DesktopExperienceMode::automatic);
    session->makeOffer(false);
    ASSERT_TRUE(loop.runUntil([&] { return offer.has_value(); }, Seconds(20)));
    std::string types;
    for (std::size_t i = 0; i < c.rtpmaps.size(); ++i) {
      const std::string pt = std::to_string(96 + i);
      types += " " + pt;
      EXPECT_NE(offer->find("a=rtpmap:" + pt + " " + c.rtpmaps[i] + "/90000"), std::string::npos)
          << *offer;
      EXPECT_NE(offer->find("a=fmtp:" + pt + " " + c.fmtps[i] + "\r\n"), std::string::npos)
          << *offer;
    }
    EXPECT_NE(offer->find("m=video 9 UDP/TLS/RTP/SAVPF" + types + "\r\n"), std::string::npos)
        << *offer;
    // Only the preferred codec of the engine's own is offered.
    if (c.compression != VideoCompression::balanced) {
      EXPECT_EQ(offer->find(" VP9/"), std::string::npos);
    }
    if (c.compression != VideoCompression::efficient) {
      EXPECT_EQ(offer->find(" AV1/"), std::string::npos);
    }
    session->close();
    session.reset();
  }
}

// "balanced" sends VP9 over libvpx and "efficient" AV1 over libaom, which
// Chromium decodes at the sent size; every key frame the engine asked for
// (connecting, the peer's requests) came on the very next picture.
TEST_F(RTCSessionPeerTest, BalancedSendsTheHostsVP9AndEfficientItsAV1ToChromium) {
  for (const VideoCompression compression :
       {VideoCompression::balanced, VideoCompression::efficient}) {
    const std::string name(preferredCodec(compression));
    SCOPED_TRACE(name);
    offer.reset();
    localCandidates.clear();
    states.clear();
    received.clear();
    channelsReady = 0;
    auto pictures = std::make_shared<std::vector<RecordingEncoder::Picture>>();
    auto lock = std::make_shared<std::mutex>();
    DesktopVideoEncoderFactory::Codecs encoders;
    encoders.native = webrtc::nativeVideoCodecs();
    encoders.createNative = [pictures, lock](const webrtc::VideoCodec& codec) {
      return std::make_unique<RecordingEncoder>(std::make_unique<DesktopNativeVideoEncoder>(codec),
                                                pictures, lock);
    };
    EventLoop videoQueue;
    std::thread encoding([&] { videoQueue.run(); });
    start(test::browserPeerCommand(), &videoQueue, compression, encoders);
    const std::string sdp = negotiate();
    EXPECT_NE(sdp.find("a=rtpmap:96 " + name + "/90000"), std::string::npos) << sdp;
    connect();
    ASSERT_TRUE(session->videoSender()->negotiatedCodec());
    EXPECT_EQ(session->videoSender()->negotiatedCodec()->name, name);

    constexpr int kWidth = 640;
    constexpr int kHeight = 360;
    Json video;
    for (int i = 0; i < 600; ++i) {
      const std::int64_t now =
          std::chrono::duration_cast<nanoseconds>(MonotonicClock::now().time_since_epoch()).count();
      session->feedVideo(test::desktopPicture(kWidth, kHeight, i), now,
                         DesktopCaptureMetadata(std::uint64_t(i + 1), now, 0.2, false));
      loop.runUntil([] { return false; }, Seconds(1.0 / 30));
      if (i % 15 == 14) {
        video = peer->request({{"op", "video"}});
        if (video["framesDecoded"].get<int>() >= 30) break;
      }
    }
    EXPECT_GE(video["framesDecoded"].get<int>(), 30) << video.dump();
    EXPECT_EQ(video["width"], kWidth);
    EXPECT_EQ(video["height"], kHeight);
    EXPECT_EQ(video["codec"], "video/" + name);

    session->close();
    videoQueue.post([&] { videoQueue.stop(); });
    encoding.join();
    std::lock_guard guard(*lock);
    int asked = 0;
    for (std::size_t i = 0; i < pictures->size(); ++i) {
      const auto& picture = (*pictures)[i];
      if (!picture.keyAsked) continue;
      ++asked;
      EXPECT_EQ(picture.keyMade, true) << "picture " << i;
    }
    EXPECT_GE(asked, 1);
    session.reset();
    peer.reset();
  }
}

TEST_F(RTCSessionPeerTest, TheHostsOwnH265ReachesWeriftWholeAndDecodes) {
  // The encode feed's own thread, as the host gives the session.
  EventLoop videoQueue;
  std::thread encoding([&] { videoQueue.run(); });
  start(test::weriftPeerCommand(), &videoQueue);
  negotiate();
  connect();
  ASSERT_TRUE(session->videoSender()->negotiatedCodec());
  EXPECT_EQ(session->videoSender()->negotiatedCodec()->name, "H265");

  // Two seconds of a scrolling desktop at 30 frames a second.
  constexpr int kFrames = 60;
  for (int i = 0; i < kFrames; ++i) {
    const std::int64_t now =
        std::chrono::duration_cast<nanoseconds>(MonotonicClock::now().time_since_epoch()).count();
    session->feedVideo(test::desktopPicture(640, 360, i), now,
                       DesktopCaptureMetadata(std::uint64_t(i + 1), now, 0.2, false));
    loop.runUntil([] { return false; }, Seconds(1.0 / 30));
  }
  // Frames the encoder could not keep up with were dropped before encoding
  // (the newest wins); every one it encoded reaches the peer.
  std::atomic<bool> drained = false;
  videoQueue.post([&] { drained = true; });
  ASSERT_TRUE(loop.runUntil([&] { return drained.load(); }, Seconds(20)));
  const std::int64_t encoded =
      session->codecControl()->snapshot(MonotonicClock::now()).encodedFrames;
  EXPECT_GE(encoded, 10);
  Json video;
  loop.runUntil(
      [&] {
        video = peer->request({{"op", "video"}});
        return video["frames"].get<std::int64_t>() >= encoded;
      },
      Seconds(20));
  session->close();
  videoQueue.post([&] { videoQueue.stop(); });
  encoding.join();

  // Every access unit arrives whole: each one the peer put together decodes
  // as exactly one picture, the first with its parameter sets in front.
  test::TempFolder folder;
  const Json saved = peer->request({{"op", "save"}, {"path", (folder / "received.h265").string()}});
  const int frames = saved["frames"];
  EXPECT_EQ(frames, encoded);
  const std::string stream = test::readFile(folder / "received.h265");
  std::vector<Bytes> units(1, Bytes(stream.begin(), stream.end()));
  const auto check = test::checkHevcStream(units);
  EXPECT_FALSE(check.decodeFailed);
  EXPECT_EQ(check.decodedPictures, frames);
  const std::vector<int> first = video["firstNalTypes"];
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + 3), (std::vector<int>{32, 33, 34}));
  EXPECT_GE(video["keyFrames"].get<int>(), 1);
}

}  // namespace
}  // namespace hx
