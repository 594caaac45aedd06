// The desktop session with headless Chromium as the viewer, signalled
// directly by the test.

#include <gtest/gtest.h>

#include "core/codec/uuid.h"
#include "host/desktop/rtc_session.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/encoded_video_clip.h"
#include "tests/support/library_leak_suppressions.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx {
namespace {

using webrtc::PeerConnectionState;

class RTCSessionChromiumTest : public ::testing::Test {
 protected:
  EventLoop loop;
  test::RemotePeer browser{test::browserPeerCommand()};
  std::shared_ptr<RTCSession> session;
  std::vector<Json> localCandidates;
  std::optional<std::string> offer;
  std::vector<SessionMessage> received;
  std::vector<PeerConnectionState> states;
  int channelsReady = 0;

  void SetUp() override {
    RTCSession::Options options;
    options.preferredCodec = "H265";
    options.interactiveV2 = true;
    RTCSession::Dependencies dependencies;
    dependencies.factory = webrtc::makeGstPeerConnectionFactory(loop);
    dependencies.videoCodecs = {
        {"H265",
         {{"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "153"}, {"tx-mode", "SRST"}}},
        {"H264",
         {{"profile-level-id", "640c34"},
          {"level-asymmetry-allowed", "1"},
          {"packetization-mode", "1"}}},
        {"H264",
         {{"profile-level-id", "42e034"},
          {"level-asymmetry-allowed", "1"},
          {"packetization-mode", "1"}}},
    };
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
  }
  void TearDown() override { session->close(); }

  // Trickles candidates both ways until the session is connected with its
  // channels open.
  void connect() {
    for (int round = 0; round < 400; ++round) {
      const Json reply = browser.request({{"op", "candidates"}, {"add", localCandidates}});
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

TEST_F(RTCSessionChromiumTest, ACallWithChromiumCarriesEveryChannelAndReportsStatistics) {
  session->setVideoQuality(Quality::balanced, VideoFrameRate::standard, VideoCompression::hevc,
                           DesktopExperienceMode::automatic);
  session->makeOffer(false);
  ASSERT_TRUE(loop.runUntil([&] { return offer.has_value(); }, Seconds(20)));
  // H.265 first, then the two H.264 profiles, each with its format line.
  const std::string& sdp = *offer;
  const auto at = [&](std::string_view line) { return sdp.find(line); };
  ASSERT_NE(at("m=video 9 UDP/TLS/RTP/SAVPF 96 97 98"), std::string::npos) << sdp;
  EXPECT_NE(at("a=fmtp:96 level-id=153;profile-id=1;tier-flag=0;tx-mode=SRST"), std::string::npos);
  EXPECT_NE(at("a=fmtp:97 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c34"),
            std::string::npos);
  EXPECT_NE(at("a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e034"),
            std::string::npos);
  EXPECT_LT(at("a=rtpmap:96 H265/90000"), at("a=rtpmap:97 H264/90000"));

  const Json answer = browser.request({{"op", "answer"}, {"sdp", sdp}});
  session->setRemoteDescription("answer", answer["sdp"]);
  connect();
  ASSERT_TRUE(session->videoSender()->negotiatedCodec());
  EXPECT_EQ(session->videoSender()->negotiatedCodec()->name, "H264");

  // Chromium sees the three channels with their options.
  const Json channels = browser.request({{"op", "channels"}})["channels"];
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
    browser.request({{"op", "sendText"}, {"label", label}, {"text", message.dataChannelText()}});
  }
  ASSERT_TRUE(loop.runUntil([&] { return received.size() == 3; }, Seconds(20)));
  for (const auto& [label, message] : inbound) {
    EXPECT_NE(std::find(received.begin(), received.end(), message), received.end()) << label;
  }
  Json seen;
  loop.runUntil(
      [&] {
        seen = browser.request({{"op", "channels"}})["channels"];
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

}  // namespace
}  // namespace hx
