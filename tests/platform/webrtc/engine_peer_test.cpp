// The GStreamer engine against real peers: headless Chromium, werift and a
// second engine in the same process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "core/media/desktop_statistics_reader.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/encoded_video_clip.h"
#include "tests/support/h264_stream.h"
#include "tests/support/tone_audio_device.h"
#include "platform/webrtc/sdp_text.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx::test {
namespace {

using namespace hx::webrtc;

constexpr std::size_t kFullMessage = 49152;

// Byte j of message s: the far ends' scripts check the same pattern.
Bytes patterned(std::size_t seq, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t j = 0; j < size; ++j) bytes[j] = static_cast<std::uint8_t>((seq * 7 + j) & 255);
  return bytes;
}

// The offer the desktop session makes: H.265 first, then the two H.264
// profiles, each with its format parameters.
std::vector<VideoCodec> desktopCodecs() {
  return {
      {"H265", {{"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "153"}, {"tx-mode", "SRST"}}},
      {"H264",
       {{"profile-level-id", "640c34"},
        {"level-asymmetry-allowed", "1"},
        {"packetization-mode", "1"}}},
      {"H264",
       {{"profile-level-id", "42e034"},
        {"level-asymmetry-allowed", "1"},
        {"packetization-mode", "1"}}},
  };
}

// Collects every message of a channel, on the loop.
struct Inbox {
  std::vector<Bytes> messages;
  void attach(DataChannel& channel) {
    channel.setCallbacks({.onMessage = [this](ByteView data, bool) {
      messages.emplace_back(data.begin(), data.end());
    }});
  }
};

// Feeds a clip to a sender at 30 frames per second, starting over from its
// first (key) frame whenever the peer asks for a key frame.
class ClipFeeder {
 public:
  ClipFeeder(EncodedVideoSender& sender, EncodedClip clip)
      : sender_(sender), clip_(std::move(clip)) {
    sender_.setCallbacks({.onKeyFrameRequest = [this] {
      ++keyFrameRequests;
      restart_ = true;
    }});
  }
  void feed(EventLoop& loop, int frames) {
    for (int i = 0; i < frames; ++i) {
      if (restart_.exchange(false)) next_ = 0;
      const std::size_t index = next_++ % clip_.accessUnits.size();
      EncodedFrameInfo info{.captureTimeNs = 0,
                            .keyFrame = clip_.keyFrames[index],
                            .width = clip_.width,
                            .height = clip_.height,
                            .encodeSeconds = 0.002};
      if (sender_.sendFrame(clip_.accessUnits[index], info)) ++sent;
      loop.runUntil([] { return false; }, Seconds(1.0 / 30));
    }
  }
  std::atomic<int> keyFrameRequests = 0;
  int sent = 0;

 private:
  EncodedVideoSender& sender_;
  EncodedClip clip_;
  std::atomic<bool> restart_ = false;
  std::size_t next_ = 0;
};

class EnginePeerTest : public ::testing::Test {
 protected:
  EventLoop loop;
  std::shared_ptr<PeerConnectionFactory> factory = makeGstPeerConnectionFactory(loop);

  std::shared_ptr<DataChannel> channel(EngineEnd& end, const std::string& label,
                                       DataChannelInit init = {}) {
    auto made = end.pc().createDataChannel(label, init);
    EXPECT_NE(made, nullptr);
    return made;
  }
  // A call with the browser over one "control-v1" channel whose messages
  // land in `inbox`.
  std::shared_ptr<DataChannel> controlCall(RemotePeer& browser, EngineEnd& host, Inbox& inbox) {
    auto control = channel(host, "control-v1");
    inbox.attach(*control);
    host.callRemote(browser);
    allOpen({control});
    return control;
  }
  bool allOpen(const std::vector<std::shared_ptr<DataChannel>>& channels) {
    return runUntil(loop, [&] {
      return std::all_of(channels.begin(), channels.end(),
                         [](const auto& c) { return c->state() == DataChannelState::open; });
    });
  }
};

TEST_F(EnginePeerTest, DesktopChannelsReachChromiumWithTheirOptionsAndChromiumCanOpenOne) {
  RemotePeer browser(browserPeerCommand());
  EngineEnd host(loop, *factory);
  const std::vector<std::shared_ptr<DataChannel>> channels = {
      channel(host, "control-v1"),
      channel(host, "pointer-v2", {.ordered = false, .maxRetransmits = 0}),
      channel(host, "bulk-v2"),
  };
  host.callRemote(browser);
  ASSERT_TRUE(allOpen(channels));

  Json seen;
  runUntil(loop, [&] {
    seen = browser.request({{"op", "channels"}})["channels"];
    return seen.size() == 3 && std::all_of(seen.begin(), seen.end(),
                                           [](const Json& c) { return c["readyState"] == "open"; });
  });
  std::map<std::string, Json> byLabel;
  for (const Json& c : seen) byLabel[c["label"].get<std::string>()] = c;
  ASSERT_EQ(byLabel.size(), 3u);
  EXPECT_TRUE(byLabel["control-v1"]["ordered"].get<bool>());
  EXPECT_TRUE(byLabel["control-v1"]["maxRetransmits"].is_null());
  EXPECT_FALSE(byLabel["pointer-v2"]["ordered"].get<bool>());
  EXPECT_EQ(byLabel["pointer-v2"]["maxRetransmits"], 0);
  EXPECT_TRUE(byLabel["bulk-v2"]["ordered"].get<bool>());

  // A message each way on each channel.
  std::map<std::string, Inbox> inboxes;
  for (const auto& c : channels) {
    inboxes[c->label()].attach(*c);
    EXPECT_TRUE(c->send(patterned(0, 100)));
    browser.request({{"op", "send"}, {"label", c->label()}, {"size", 200}, {"count", 1}});
  }
  EXPECT_TRUE(runUntil(loop, [&] {
    return std::all_of(inboxes.begin(), inboxes.end(),
                       [](const auto& i) { return i.second.messages.size() == 1; });
  }));
  for (const auto& [label, inbox] : inboxes)
    EXPECT_EQ(inbox.messages.front(), patterned(0, 200)) << label;
  // Ours reach the page on their own time.
  Json afterMessages;
  EXPECT_TRUE(runUntil(loop, [&] {
    afterMessages = browser.request({{"op", "channels"}});
    const Json& list = afterMessages["channels"];
    return std::all_of(list.begin(), list.end(),
                       [](const Json& c) { return c["received"].get<int>() >= 1; });
  }));
  for (const Json& c : afterMessages["channels"]) {
    EXPECT_EQ(c["received"], 1) << c["label"];
    EXPECT_TRUE(c["valid"].get<bool>()) << c["label"];
  }

  // A channel the browser opens reaches the engine wired and open.
  browser.request({{"op", "createChannel"}, {"label", "hx-files-v1"}});
  ASSERT_TRUE(runUntil(loop, [&] { return !host.openedByPeer.empty(); }));
  const auto adopted = host.openedByPeer.front();
  EXPECT_EQ(adopted->label(), "hx-files-v1");
  EXPECT_TRUE(adopted->ordered());
  ASSERT_TRUE(allOpen({adopted}));
  Inbox adoptedInbox;
  adoptedInbox.attach(*adopted);
  browser.request({{"op", "send"}, {"label", "hx-files-v1"}, {"size", 10}, {"count", 2}});
  EXPECT_TRUE(runUntil(loop, [&] { return adoptedInbox.messages.size() == 2; }));
}

TEST_F(EnginePeerTest, FullSizeMessagesCrossBothWaysAndLargerOnesAreRefused) {
  RemotePeer browser(browserPeerCommand());
  EngineEnd host(loop, *factory);
  Inbox inbox;
  auto control = controlCall(browser, host, inbox);
  ASSERT_EQ(control->state(), DataChannelState::open);

  constexpr int kCount = 24;
  for (int s = 0; s < kCount; ++s) ASSERT_TRUE(control->send(patterned(s, kFullMessage))) << s;
  const Json arrived = browser.request(
      {{"op", "waitReceived"}, {"label", "control-v1"}, {"bytes", kCount * kFullMessage}});
  EXPECT_EQ(arrived["received"], kCount * kFullMessage);
  const Json seen = browser.request({{"op", "channels"}})["channels"][0];
  EXPECT_TRUE(seen["valid"].get<bool>());
  EXPECT_EQ(seen["sizes"][0], kFullMessage);

  browser.request(
      {{"op", "send"}, {"label", "control-v1"}, {"size", kFullMessage}, {"count", kCount}});
  ASSERT_TRUE(runUntil(loop, [&] { return inbox.messages.size() == kCount; }));
  for (int s = 0; s < kCount; ++s) EXPECT_EQ(inbox.messages[s], patterned(s, kFullMessage)) << s;

  // 64 KiB is the most a peer is sure to take; one byte more is refused
  // without harm to the channel.
  EXPECT_TRUE(control->send(Bytes(DataChannel::kMaxMessageBytes, 1)));
  EXPECT_FALSE(control->send(Bytes(DataChannel::kMaxMessageBytes + 1, 1)));
  EXPECT_EQ(control->state(), DataChannelState::open);
  EXPECT_EQ(browser.request(
                {{"op", "waitReceived"},
                 {"label", "control-v1"},
                 {"bytes", kCount * kFullMessage + DataChannel::kMaxMessageBytes}})["received"],
            kCount * kFullMessage + DataChannel::kMaxMessageBytes);
}

TEST_F(EnginePeerTest, BufferedAmountIsReportedAsItRisesAndDrainsUnderLoad) {
  RemotePeer browser(browserPeerCommand());
  EngineEnd host(loop, *factory);
  auto bulk = channel(host, "bulk-v2");
  int changes = 0;
  std::uint64_t highest = 0;
  bulk->setCallbacks({.onBufferedAmountChange = [&] {
    ++changes;
    highest = std::max(highest, bulk->bufferedAmount());
  }});
  host.callRemote(browser);
  ASSERT_TRUE(allOpen({bulk}));

  // Far more than the transport drains at once: the buffer fills to its cap,
  // where sends are refused until it drains.
  std::size_t accepted = 0;
  int refused = 0;
  for (int s = 0; s < 600; ++s) {
    if (bulk->send(patterned(accepted, kFullMessage))) {
      ++accepted;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_LE(bulk->bufferedAmount(), DataChannel::kMaxBufferedBytes);
  ASSERT_TRUE(runUntil(
      loop, [&] { return bulk->bufferedAmount() == 0; }, 60));
  EXPECT_GT(changes, 1);
  EXPECT_GT(highest, 4u * 1024 * 1024);
  const Json arrived = browser.request({{"op", "waitReceived"},
                                        {"label", "bulk-v2"},
                                        {"bytes", accepted * kFullMessage},
                                        {"timeoutMs", 60000}});
  EXPECT_EQ(arrived["received"], accepted * kFullMessage);
  EXPECT_TRUE(browser.request({{"op", "channels"}})["channels"][0]["valid"].get<bool>());
}

TEST_F(EnginePeerTest, ChromiumDecodesH264AccessUnitsFromTheDesktopOffer) {
  RemotePeer browser(browserPeerCommand());
  EngineEnd host(loop, *factory);
  auto sender = host.pc().addEncodedVideoTrack({"desktop", {"desktop"}, desktopCodecs()});
  ASSERT_NE(sender, nullptr);
  channel(host, "control-v1");
  ClipFeeder feeder(*sender, encodedClip("H264", 320, 240, 60));

  const SessionDescription offer = host.createOffer();
  // The offer lists the codecs in order, each with its format parameters.
  for (const std::string_view line :
       {"m=video 9 UDP/TLS/RTP/SAVPF 96 97 98", "a=rtpmap:96 H265/90000",
        "a=fmtp:96 level-id=153;profile-id=1;tier-flag=0;tx-mode=SRST", "a=rtpmap:97 H264/90000",
        "a=fmtp:97 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c34",
        "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e034",
        "a=rtcp-fb:96 nack pli", "a=sendonly", "msid:desktop "}) {
    EXPECT_NE(offer.sdp.find(line), std::string::npos) << line << "\n" << offer.sdp;
  }
  host.setLocal(offer);
  const Json answer = browser.request({{"op", "answer"}, {"sdp", offer.sdp}});
  host.setRemote({SdpType::answer, answer["sdp"].get<std::string>()});
  ASSERT_TRUE(sender->negotiatedCodec());
  // Chromium cannot take H.265; it answers with one of the H.264 entries,
  // whose format parameters the sender reports as offered.
  const auto& offered = desktopCodecs();
  EXPECT_EQ(sender->negotiatedCodec()->name, "H264");
  EXPECT_NE(std::find(offered.begin() + 1, offered.end(), *sender->negotiatedCodec()),
            offered.end());
  // Nothing is sent before the connection is up.
  EXPECT_FALSE(sender->sendFrame(Bytes(10, 1), {.keyFrame = true}));

  host.callRemote(browser);  // already negotiated: trickles until connected
  feeder.feed(loop, 90);
  Json video;
  runUntil(loop, [&] {
    video = browser.request({{"op", "video"}});
    return video["framesDecoded"].get<int>() >= 60;
  });
  EXPECT_GE(video["framesDecoded"].get<int>(), 60) << video.dump();
  EXPECT_EQ(video["codec"], "video/H264");
  EXPECT_EQ(video["width"], 320);
  EXPECT_GE(feeder.keyFrameRequests.load(), 1);  // on connect at least
}

TEST_F(EnginePeerTest, WeriftReceivesAndDepacketizesH265AndItsKeyFrameRequestsArrive) {
  RemotePeer werift(weriftPeerCommand());
  EngineEnd host(loop, *factory);
  auto sender = host.pc().addEncodedVideoTrack({"desktop", {"desktop"}, desktopCodecs()});
  ASSERT_NE(sender, nullptr);
  channel(host, "control-v1");
  ClipFeeder feeder(*sender, encodedClip("H265", 320, 240, 60, 30));
  host.callRemote(werift);
  ASSERT_TRUE(sender->negotiatedCodec());
  EXPECT_EQ(sender->negotiatedCodec()->name, "H265");

  feeder.feed(loop, 45);
  const int requestsBefore = feeder.keyFrameRequests.load();
  werift.request({{"op", "pli"}});
  EXPECT_TRUE(runUntil(
      loop, [&] { return feeder.keyFrameRequests.load() > requestsBefore; }, 10));
  feeder.feed(loop, 15);

  const Json video = werift.request({{"op", "video"}});
  EXPECT_EQ(video["codec"], "video/H265");
  EXPECT_GE(video["frames"].get<int>(), 40) << video.dump();
  EXPECT_GE(video["keyFrames"].get<int>(), 2) << video.dump();
  // The first frame carries the parameter sets and an IDR picture.
  std::set<int> first(video["firstNalTypes"].begin(), video["firstNalTypes"].end());
  for (const int type : {32, 33, 34}) EXPECT_TRUE(first.count(type)) << video.dump();
  EXPECT_TRUE(first.count(19) || first.count(20)) << video.dump();
}

TEST_F(EnginePeerTest, IceRestartWithChromiumKeepsTheChannels) {
  RemotePeer browser(browserPeerCommand());
  EngineEnd host(loop, *factory);
  Inbox inbox;
  auto control = controlCall(browser, host, inbox);
  ASSERT_EQ(control->state(), DataChannelState::open);
  const std::string before = host.pc().localDescription()->sdp;

  const SessionDescription restart = host.createOffer(true);
  const auto ufrag = [](const std::string& sdp) {
    const auto at = sdp.find("a=ice-ufrag:");
    return sdp.substr(at, sdp.find('\n', at) - at);
  };
  EXPECT_NE(ufrag(restart.sdp), ufrag(before));
  host.setLocal(restart);
  // The local candidates go out again for the new credentials.
  EXPECT_TRUE(runUntil(loop, [&] { return !host.candidates.empty(); }));
  const Json answer = browser.request({{"op", "answer"}, {"sdp", restart.sdp}});
  host.setRemote({SdpType::answer, answer["sdp"].get<std::string>()});
  host.callRemote(browser, false);  // trickle until both ends are connected again

  EXPECT_EQ(control->state(), DataChannelState::open);
  EXPECT_TRUE(control->send(patterned(0, kFullMessage)));
  EXPECT_EQ(
      browser.request(
          {{"op", "waitReceived"}, {"label", "control-v1"}, {"bytes", kFullMessage}})["received"],
      kFullMessage);
  browser.request({{"op", "send"}, {"label", "control-v1"}, {"size", 1000}, {"count", 1}});
  EXPECT_TRUE(runUntil(loop, [&] { return inbox.messages.size() == 1; }));
}

TEST_F(EnginePeerTest, AClosedConnectionStillAnswersForItsStatisticsWithAnEmptyReport) {
  EngineEnd a(loop, *factory);
  EngineEnd b(loop, *factory);
  auto files = channel(a, "hx-files-v1");
  EngineEnd::call(a, b);
  ASSERT_TRUE(runUntil(loop, [&] { return a.connected(); }));
  EXPECT_FALSE(a.stats().empty());
  a.pc().close();
  EXPECT_TRUE(a.stats().empty());
}

TEST_F(EnginePeerTest, TwoEnginesInOneProcessCarryChannelsAndVideo) {
  EngineEnd a(loop, *factory);
  EngineEnd b(loop, *factory);
  auto files = channel(a, "hx-files-v1");
  auto sender = a.pc().addEncodedVideoTrack({"desktop", {"desktop"}, desktopCodecs()});
  ASSERT_NE(sender, nullptr);
  Inbox atA;
  atA.attach(*files);
  EngineEnd::call(a, b);
  ASSERT_TRUE(runUntil(loop, [&] { return !b.openedByPeer.empty(); }));
  auto adopted = b.openedByPeer.front();
  EXPECT_EQ(adopted->label(), "hx-files-v1");
  Inbox atB;
  atB.attach(*adopted);
  ASSERT_TRUE(allOpen({files, adopted}));
  for (int s = 0; s < 8; ++s) {
    EXPECT_TRUE(files->send(patterned(s, kFullMessage)));
    EXPECT_TRUE(adopted->send(patterned(s + 100, kFullMessage)));
  }
  ASSERT_TRUE(runUntil(loop, [&] { return atA.messages.size() == 8 && atB.messages.size() == 8; }));
  EXPECT_EQ(atB.messages[7], patterned(7, kFullMessage));
  EXPECT_EQ(atA.messages[7], patterned(107, kFullMessage));

  // Video: the receiving engine hands over whole frames with their RTP
  // timestamps. Its track appears with the first packets.
  const EncodedClip clip = encodedClip("H265", 160, 120, 30, 30);
  ClipFeeder feeder(*sender, clip);
  for (int i = 0; i < 60 && b.tracks.empty(); ++i) feeder.feed(loop, 1);
  ASSERT_FALSE(b.tracks.empty());
  auto track = b.tracks.front();
  EXPECT_EQ(track->codecName(), "H265");
  std::mutex mutex;
  std::vector<std::uint32_t> stamps;
  std::vector<bool> keys;
  track->setSink([&](const ReceivedVideoFrame& frame) {
    std::lock_guard guard(mutex);
    stamps.push_back(frame.rtpTimestamp);
    keys.push_back(frame.keyFrame);
  });
  sender->setCallbacks({});
  ClipFeeder again(*sender, clip);
  again.feed(loop, 30);
  runUntil(loop, [&] {
    std::lock_guard guard(mutex);
    return stamps.size() >= 25;
  });
  std::lock_guard guard(mutex);
  ASSERT_GE(stamps.size(), 25u);
  EXPECT_GE(std::count(keys.begin(), keys.end(), true), 1);
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_NE(stamps[i], stamps[i - 1]);
    EXPECT_LT(static_cast<std::uint32_t>(stamps[i] - stamps[i - 1]), 90000u)
        << i;  // forward, < 1 s
  }
}

// AV1, which the engine packetizes and joins itself: every temporal unit
// reaches the other engine whole (delimiter, OBUs with sizes), decodes, and
// key frames are known as such.
TEST_F(EnginePeerTest, AV1TemporalUnitsCrossBetweenTwoEnginesWholeAndDecode) {
  EngineEnd a(loop, *factory);
  EngineEnd b(loop, *factory);
  std::vector<VideoCodec> av1;
  for (const VideoCodec& codec : nativeVideoCodecs()) {
    if (codec.name == "AV1") av1.push_back(codec);
  }
  ASSERT_EQ(av1.size(), 1u);
  auto sender = a.pc().addEncodedVideoTrack({"desktop", {"desktop"}, av1});
  ASSERT_NE(sender, nullptr);
  // Key frames every ten, each over several packets.
  const EncodedClip clip = encodedClip("AV1", 640, 360, 30, 10);
  ASSERT_EQ(clip.accessUnits.size(), 30u);
  EngineEnd::call(a, b);
  ASSERT_TRUE(runUntil(loop, [&] { return sender->negotiatedCodec().has_value(); }));
  ASSERT_EQ(sender->negotiatedCodec()->name, "AV1");
  ClipFeeder feeder(*sender, clip);
  for (int i = 0; i < 60 && b.tracks.empty(); ++i) feeder.feed(loop, 1);
  ASSERT_FALSE(b.tracks.empty());
  auto track = b.tracks.front();
  EXPECT_EQ(track->codecName(), "AV1");
  std::mutex mutex;
  std::vector<Bytes> units;
  std::vector<bool> keys;
  track->setSink([&](const ReceivedVideoFrame& frame) {
    std::lock_guard guard(mutex);
    units.emplace_back(frame.accessUnit.begin(), frame.accessUnit.end());
    keys.push_back(frame.keyFrame);
  });
  sender->setCallbacks({});
  ClipFeeder again(*sender, clip);
  again.feed(loop, 30);
  runUntil(loop, [&] {
    std::lock_guard guard(mutex);
    return units.size() >= 25;
  });
  std::lock_guard guard(mutex);
  ASSERT_GE(units.size(), 25u);
  // The first whole unit the sink saw may be any; from the first key frame
  // on, each is one of the clip's and decodes.
  const auto firstKey = std::find(keys.begin(), keys.end(), true);
  ASSERT_NE(firstKey, keys.end());
  test::VideoDecoder decoder(test::DecodedCodec::av1);
  for (auto i = std::size_t(firstKey - keys.begin()); i < units.size(); ++i) {
    const auto sent = std::find(clip.accessUnits.begin(), clip.accessUnits.end(), units[i]);
    ASSERT_NE(sent, clip.accessUnits.end()) << "unit " << i;
    EXPECT_EQ(keys[i], clip.keyFrames[std::size_t(sent - clip.accessUnits.begin())]);
    const auto decoded = decoder.decode(units[i]);
    ASSERT_TRUE(decoded.has_value()) << "unit " << i;
    EXPECT_EQ(decoded->width, 640);
  }
}

TEST_F(EnginePeerTest, ChromiumsVideoReachesTheReceiverSinkWithItsTimestamps) {
  RemotePeer browser(browserPeerCommand());
  EngineEnd viewer(loop, *factory);
  viewer.answerRemote(
      browser,
      {{"op", "offer"}, {"video", "H264"}, {"channels", Json::array({{{"label", "control-v1"}}})}});
  ASSERT_TRUE(runUntil(loop, [&] { return !viewer.tracks.empty(); }));
  auto track = viewer.tracks.front();
  EXPECT_EQ(track->codecName(), "H264");
  std::mutex mutex;
  std::vector<std::uint32_t> stamps;
  track->setSink([&](const ReceivedVideoFrame& frame) {
    std::lock_guard guard(mutex);
    stamps.push_back(frame.rtpTimestamp);
  });
  ASSERT_TRUE(runUntil(loop, [&] {
    std::lock_guard guard(mutex);
    return stamps.size() >= 20;
  }));
  std::lock_guard guard(mutex);
  std::set<std::uint32_t> distinct(stamps.begin(), stamps.end());
  EXPECT_EQ(distinct.size(), stamps.size());
  EXPECT_EQ(viewer.openedByPeer.size(), 1u);
}

TEST_F(EnginePeerTest, StatisticsAgreeWithChromiumsReportOfTheSameCall) {
  RemotePeer browser(browserPeerCommand());
  EngineEnd host(loop, *factory);
  auto sender = host.pc().addEncodedVideoTrack({"desktop", {"desktop"}, desktopCodecs()});
  ASSERT_NE(sender, nullptr);
  auto control = channel(host, "control-v1");
  ClipFeeder feeder(*sender, encodedClip("H264", 320, 240, 90));
  host.callRemote(browser);
  ASSERT_TRUE(allOpen({control}));
  control->send(patterned(0, 5000));
  feeder.feed(loop, 120);
  // Let the last packets and a round of receiver reports arrive.
  loop.runUntil([] { return false; }, Seconds(2.5));

  const auto ours = host.stats();
  const Json theirs = browser.request({{"op", "stats"}})["report"];
  const auto outbound = statOfType(ours, "outbound-rtp");
  const auto inbound = jsonStatOfType(theirs, "inbound-rtp", "video");
  ASSERT_TRUE(outbound && inbound) << theirs.dump();
  EXPECT_EQ(outbound->unsignedInteger("bytesSent"),
            (*inbound)["bytesReceived"].get<std::uint64_t>());
  EXPECT_EQ(outbound->unsignedInteger("packetsSent"),
            (*inbound)["packetsReceived"].get<std::uint64_t>());
  EXPECT_EQ(outbound->integer("framesEncoded"), feeder.sent);
  EXPECT_EQ(outbound->integer("framesEncoded"), (*inbound)["framesReceived"].get<std::int64_t>());
  EXPECT_EQ(outbound->integer("frameWidth"), 320);

  const auto remoteInbound = statOfType(ours, "remote-inbound-rtp");
  ASSERT_TRUE(remoteInbound);
  EXPECT_EQ(outbound->text("remoteId"), remoteInbound->id);
  // Round trips: ours from RTCP receiver reports, Chromium's from its ICE
  // checks. Both measure the same loopback path, each at its own moments; a
  // busy machine can hold up one sample, so the least of a few samples on
  // each side is compared.
  const auto theirRttOf = [](const Json& report) {
    std::optional<double> rtt;
    for (const Json& entry : report) {
      if (entry.value("type", "") == "candidate-pair" && entry.value("state", "") == "succeeded" &&
          entry.contains("currentRoundTripTime")) {
        rtt = entry["currentRoundTripTime"].get<double>();
      }
    }
    return rtt;
  };
  std::optional<double> ourRtt = remoteInbound->number("roundTripTime");
  std::optional<double> theirRtt = theirRttOf(theirs);
  ASSERT_TRUE(ourRtt && theirRtt);
  for (int sample = 0; sample < 3; ++sample) {
    loop.runUntil([] { return false; }, Seconds(1.0));
    if (const auto again = statOfType(host.stats(), "remote-inbound-rtp")) {
      ourRtt = std::min(*ourRtt, again->number("roundTripTime").value_or(*ourRtt));
    }
    theirRtt = std::min(
        *theirRtt, theirRttOf(browser.request({{"op", "stats"}})["report"]).value_or(*theirRtt));
  }
  // Both measure one loopback call, in seconds; a loaded machine adds its
  // scheduling delay to either side's samples, a unit or field mix-up adds far
  // more.
  EXPECT_LT(std::abs(*ourRtt - *theirRtt), 0.25)
      << "ours " << *ourRtt << " s, Chromium's " << *theirRtt << " s";

  // The data channel's bytes reach the transport's count; Chromium's
  // transport counts the same payload plus the wire's overhead.
  const auto transport = statOfType(ours, "transport");
  ASSERT_TRUE(transport);
  EXPECT_GE(transport->unsignedInteger("bytesSent"),
            *outbound->unsignedInteger("bytesSent") + 5000);
  const auto theirTransport = jsonStatOfType(theirs, "transport");
  ASSERT_TRUE(theirTransport);
  EXPECT_GE((*theirTransport)["bytesReceived"].get<std::uint64_t>(),
            *transport->unsignedInteger("bytesSent"));

  // Our selected pair's local candidate is the browser's remote one.
  const auto ourTransport = statOfType(ours, "transport");
  std::optional<DesktopRTCStatistic> ourPair;
  for (const auto& entry : ours) {
    if (entry.id == ourTransport->text("selectedCandidatePairId")) ourPair = entry;
  }
  ASSERT_TRUE(ourPair);
  EXPECT_EQ(ourPair->text("state"), "succeeded");
  std::optional<DesktopRTCStatistic> ourLocal;
  for (const auto& entry : ours) {
    if (entry.id == ourPair->text("localCandidateId")) ourLocal = entry;
  }
  ASSERT_TRUE(ourLocal);
  EXPECT_EQ(ourLocal->type, "local-candidate");
  std::set<std::int64_t> browserRemotePorts;
  for (const Json& entry : theirs) {
    if (entry.value("type", "") == "remote-candidate")
      browserRemotePorts.insert(entry["port"].get<std::int64_t>());
  }
  EXPECT_TRUE(browserRemotePorts.count(*ourLocal->integer("port")))
      << ourLocal->integer("port").value_or(0);

  // And the session's reader makes its statistics of our report.
  DesktopStatisticsReader reader;
  const SessionStatistics statistics = reader.read(ours, true, monotonicAt(1.0));
  EXPECT_NE(statistics.connection, "Connecting\u2026");
  EXPECT_GT(statistics.roundTripMS, 0);
  ASSERT_TRUE(statistics.media);
  EXPECT_EQ(statistics.media->codec, "video/H264");
  ASSERT_TRUE(statistics.transportCounters);
  ASSERT_EQ(statistics.transportCounters->size(), 1u);
  EXPECT_EQ(statistics.transportCounters->front().sent, transport->unsignedInteger("bytesSent"));
}

}  // namespace
}  // namespace hx::test

namespace hx::test {
namespace {

// The tone each end records: a 440 Hz one one way and, to tell the
// directions apart, 660 Hz the other.
constexpr double kToneA = 440;
constexpr double kToneB = 660;

// The last half second the device played, once it is the tone unbroken: on
// a busy machine playout can run short of received audio and play silence
// between stretches of the tone, which a measure of its frequency must not
// span.
std::vector<std::int16_t> settledTone(ToneAudioDevice& device, EventLoop& loop) {
  std::vector<std::int16_t> tail;
  EXPECT_TRUE(runUntil(
      loop,
      [&] {
        const auto heard = device.heard();
        if (heard.size() < 2 * ToneAudioDevice::kRate) return false;
        tail.assign(heard.end() - ToneAudioDevice::kRate / 2, heard.end());
        return isSteadyTone(tail);
      },
      30))
      << "no unbroken half second of tone was played";
  return tail;
}

// Two engines with a tone device each, no sound server anywhere: the tone
// each records arrives at the other at its frequency, and the answer keeps
// the payload type the offer gave Opus.
TEST(EngineAudioTest, TonesCrossBetweenTwoEnginesAtTheirFrequencies) {
  // A sound server the engine tried to reach would be found closed.
  ::setenv("PULSE_SERVER", "unix:/nonexistent/halvix-no-sound-server", 1);
  EventLoop loop;
  auto deviceA = ToneAudioDevice::create(kToneA);
  auto deviceB = ToneAudioDevice::create(kToneB);
  auto factoryA = makeGstPeerConnectionFactory(loop, {}, deviceA);
  auto factoryB = makeGstPeerConnectionFactory(loop, {}, deviceB);
  {
    EngineEnd a(loop, *factoryA);
    EngineEnd b(loop, *factoryB);
    ASSERT_TRUE(a.pc().addAudioTrack("tone-a", {"stream-a"}));
    ASSERT_TRUE(b.pc().addAudioTrack("tone-b", {"stream-b"}));
    EXPECT_TRUE(deviceA->isRecording());
    EngineEnd::call(a, b);

    const auto offer = a.pc().localDescription();
    const auto answer = b.pc().localDescription();
    ASSERT_TRUE(offer && answer);
    const auto offered = sdp::opusPayloadType(offer->sdp, sdp::audioMediaIndexes(offer->sdp).at(0));
    ASSERT_TRUE(offered);
    EXPECT_EQ(sdp::opusPayloadType(answer->sdp, sdp::audioMediaIndexes(answer->sdp).at(0)),
              offered);
    EXPECT_NE(answer->sdp.find("msid:stream-b tone-b"), std::string::npos) << answer->sdp;

    const auto atB = settledTone(*deviceB, loop);
    const auto atA = settledTone(*deviceA, loop);
    EXPECT_NEAR(toneFrequency(atB, ToneAudioDevice::kRate), kToneA, 2);
    EXPECT_NEAR(toneFrequency(atA, ToneAudioDevice::kRate), kToneB, 2);
    EXPECT_TRUE(deviceB->isPlaying());
  }
  // The connections are gone: the devices record and play no more.
  EXPECT_FALSE(deviceA->isRecording());
  EXPECT_FALSE(deviceA->isPlaying());
}

// An offer from a peer whose payload type for Opus is not the engine's
// own: the answer takes the offer's; an offer whose audio has no Opus is
// refused.
TEST(EngineAudioTest, TheAnswerKeepsTheOffersOpusTypeAndAudioWithoutOpusIsRefused) {
  EventLoop loop;
  auto factory = makeGstPeerConnectionFactory(loop, {}, ToneAudioDevice::create(kToneA));
  EngineEnd offerer(loop, *factory);
  ASSERT_TRUE(offerer.pc().addAudioTrack("phone", {"phone"}));
  std::string offer = offerer.createOffer().sdp;
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  const std::string moved = replace(replace(offer, " 111", " 109"), ":111 ", ":109 ");
  ASSERT_EQ(sdp::opusPayloadType(moved, 0), 109);

  EngineEnd answerer(loop, *factory);
  ASSERT_TRUE(answerer.pc().addAudioTrack("host-voice", {"project-call-host"}));
  answerer.setRemote({SdpType::offer, moved});
  const SessionDescription answer = answerer.createAnswer();
  EXPECT_EQ(sdp::opusPayloadType(answer.sdp, 0), 109);
  EXPECT_EQ(sdp::mediaPayloadTypes(answer.sdp, 0), std::vector<int>{109});

  EngineEnd refusing(loop, *factory);
  ASSERT_TRUE(refusing.pc().addAudioTrack("host-voice", {"project-call-host"}));
  std::optional<std::optional<std::string>> result;
  refusing.pc().setRemoteDescription({SdpType::offer, replace(moved, "OPUS/48000", "PCMU/48000")},
                                     [&](std::optional<std::string> error) { result = error; });
  ASSERT_TRUE(runUntil(loop, [&] { return result.has_value(); }));
  EXPECT_EQ(*result, std::optional<std::string>("The offered audio has no Opus codec."));
}

// A phone's voice call as headless Chromium makes it: its fake microphone
// on an audio transceiver and an "oai-events" channel in its offer. The
// engine answers with its own audio; sound flows both ways and the channel
// reaches the engine.
TEST(EngineAudioTest, ChromiumsAudioOfferIsAnsweredAndSoundFlowsBothWays) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/halvix-no-sound-server", 1);
  EventLoop loop;
  auto device = ToneAudioDevice::create(kToneA);
  auto factory = makeGstPeerConnectionFactory(loop, {}, device);
  RemotePeer browser(browserPeerCommand());
  EngineEnd host(loop, *factory);
  ASSERT_TRUE(host.pc().addAudioTrack("host-voice", {"project-call-host"}));
  host.answerRemote(browser, {{"op", "offer"}, {"audio", true}, {"channels", {{{"label", "oai-events"}}}}});
  ASSERT_TRUE(runUntil(loop, [&] { return !host.openedByPeer.empty(); }));
  EXPECT_EQ(host.openedByPeer.front()->label(), "oai-events");

  // Chromium's beeps reach the device; the tone reaches Chromium.
  EXPECT_TRUE(runUntil(loop, [&] {
    const auto heard = device->heard();
    return std::any_of(heard.begin(), heard.end(), [](std::int16_t s) { return std::abs(s) > 1000; });
  }, 30));
  std::optional<Json> inbound;
  EXPECT_TRUE(runUntil(loop, [&] {
    inbound = jsonStatOfType(browser.request({{"op", "stats"}})["report"], "inbound-rtp", "audio");
    return inbound && inbound->value("packetsReceived", 0) > 50 && inbound->value("bytesReceived", 0) > 0;
  }, 30));
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->value("codecId", "").empty(), false);
}

}  // namespace
}  // namespace hx::test
