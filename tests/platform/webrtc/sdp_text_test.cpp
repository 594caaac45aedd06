#include "platform/webrtc/sdp_text.h"

#include <gtest/gtest.h>

namespace hx::webrtc {
namespace {

constexpr std::string_view kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\n"
    "a=ice-ufrag:old1\r\n"
    "a=ice-pwd:oldpassword1\r\n"
    "a=mid:video0\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=ice-ufrag:old1\r\n"
    "a=ice-pwd:oldpassword1\r\n"
    "a=mid:application1\r\n";

TEST(SdpTextTest, IceCredentialsAreReplacedInEverySectionAndNothingElseMoves) {
  const std::string restarted = sdp::replacingIceCredentials(kOffer, "NEW", "newpassword");
  std::string expected(kOffer);
  for (const auto& [from, to] : {std::pair{"a=ice-ufrag:old1", "a=ice-ufrag:NEW"},
                                 std::pair{"a=ice-pwd:oldpassword1", "a=ice-pwd:newpassword"}}) {
    for (auto at = expected.find(from); at != std::string::npos; at = expected.find(from)) {
      expected.replace(at, std::string_view(from).size(), to);
    }
  }
  EXPECT_EQ(restarted, expected);
  EXPECT_EQ(sdp::iceUfrag(restarted), "NEW");
}

TEST(SdpTextTest, LineFeedOnlyDescriptionsKeepTheirEndings) {
  EXPECT_EQ(sdp::replacingIceCredentials("a=ice-ufrag:x\na=ice-pwd:y\nm=video 9 P 96", "u", "p"),
            "a=ice-ufrag:u\na=ice-pwd:p\nm=video 9 P 96");
}

TEST(SdpTextTest, MediaSectionsAreFoundByIndex) {
  EXPECT_EQ(sdp::mediaMid(kOffer, 0), "video0");
  EXPECT_EQ(sdp::mediaMid(kOffer, 1), "application1");
  EXPECT_EQ(sdp::mediaMid(kOffer, 2), std::nullopt);
  EXPECT_EQ(sdp::mediaPayloadTypes(kOffer, 0), (std::vector<int>{96, 97, 98}));
  // webrtc-datachannel is no payload type.
  EXPECT_TRUE(sdp::mediaPayloadTypes(kOffer, 1).empty());
  EXPECT_TRUE(sdp::mediaPayloadTypes("v=0\r\n", 0).empty());
  EXPECT_EQ(sdp::iceUfrag("v=0\r\n"), std::nullopt);
}

TEST(SdpTextTest, TheFirstStunUrlBecomesWebrtcbinsServer) {
  struct Case {
    std::vector<IceServer> servers;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{{"turn:relay.example:3478"}, "user", "secret", std::nullopt}}, std::nullopt},
      {{{{"turn:relay.example:3478", "stun:stun.example:19302"}}}, "stun://stun.example:19302"},
      {{{{"stun:stun.example"}}}, "stun://stun.example:3478"},
      {{{{"stun:stun.example:3478?transport=udp"}}}, "stun://stun.example:3478"},
      {{{{"stun:[2001:db8::1]:3479"}}, {{"stun:second.example:1"}}}, "stun://[2001:db8::1]:3479"},
      {{{{"stun:[2001:db8::1]"}}}, "stun://[2001:db8::1]:3478"},
  };
  for (const Case& c : cases) EXPECT_EQ(sdp::stunServerUrl(c.servers), c.expected);
}

// A phone's audio offer: Opus behind another codec, named in its own case,
// and a video section without audio codecs.
constexpr std::string_view kAudioOffer =
    "v=0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 0 109 63\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=rtpmap:109 opus/48000/2\r\n"
    "a=msid:phone-stream phone-track\r\n"
    "a=ssrc:42 msid:phone-stream phone-track\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

TEST(SdpTextTest, OpusIsFoundInTheAudioSectionsOnly) {
  EXPECT_EQ(sdp::audioMediaIndexes(kAudioOffer), (std::vector<int>{1, 2}));
  EXPECT_EQ(sdp::opusPayloadType(kAudioOffer, 1), 109);
  EXPECT_EQ(sdp::opusPayloadType(kAudioOffer, 2), std::nullopt);
  EXPECT_EQ(sdp::opusPayloadType(kAudioOffer, 0), std::nullopt);
  EXPECT_EQ(sdp::opusPayloadType("m=audio 9 P 111\na=rtpmap:111 OPUS/48000/2\n", 0), 111);
  EXPECT_TRUE(sdp::audioMediaIndexes(kOffer).empty());
}

TEST(SdpTextTest, TrackIdsAreRenamedInEveryMsidAndNowhereElse) {
  const std::string renamed = sdp::renamingTrack(kAudioOffer, "phone-track", "host-voice");
  EXPECT_NE(renamed.find("a=msid:phone-stream host-voice\r\n"), std::string::npos);
  EXPECT_NE(renamed.find("a=ssrc:42 msid:phone-stream host-voice\r\n"), std::string::npos);
  EXPECT_EQ(renamed.find("phone-track"), std::string::npos);
  EXPECT_EQ(renamed.size(), kAudioOffer.size() + 2 * (10 - 11));
  EXPECT_EQ(sdp::renamingTrack(kAudioOffer, "phone-stream", "x"), kAudioOffer);
}

}  // namespace
}  // namespace hx::webrtc
