#include "common/video/desktop_video_codec_factories.h"

#include <gtest/gtest.h>

#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

using webrtc::VideoCodec;

const VideoCodec kVP9Profile0{"VP9", {{"profile-id", "0"}}};
const VideoCodec kVP9Profile2{"VP9", {{"profile-id", "2"}}};
const VideoCodec kVP9Bare{"VP9", {}};
const VideoCodec kAV1{"AV1", {}};
const VideoCodec kVP8{"VP8", {}};

std::vector<std::string> describe(const std::vector<VideoCodec>& codecs) {
  std::vector<std::string> out;
  for (const VideoCodec& codec : codecs) {
    std::string text = codec.name;
    for (const char* key : {"profile-id", "profile-level-id"}) {
      if (const auto it = codec.parameters.find(key); it != codec.parameters.end())
        text += " " + it->second;
    }
    out.push_back(text);
  }
  return out;
}

// A codec that only says which maker made it.
class NamedEncoder final : public DesktopVideoEncoder {
 public:
  explicit NamedEncoder(std::string name) : name_(std::move(name)) {}
  void setCallback(Callback) override {}
  std::string implementationName() const override { return name_; }
  int startEncode(const VideoEncoderSettings&, int) override { return kVideoCodecOK; }
  int encode(const DesktopVideoFrame&, const std::vector<VideoFrameType>&) override {
    return kVideoCodecOK;
  }
  int setRates(std::uint32_t, std::uint32_t) override { return kVideoCodecOK; }
  int release() override { return kVideoCodecOK; }

 private:
  std::string name_;
};

class NamedDecoder final : public DesktopVideoDecoder {
 public:
  explicit NamedDecoder(std::string name) : name_(std::move(name)) {}
  void setCallback(Callback) override {}
  std::string implementationName() const override { return name_; }
  int startDecode(int) override { return kVideoCodecOK; }
  int decode(const EncodedImage&, bool, std::int64_t) override { return kVideoCodecOK; }
  int release() override { return kVideoCodecOK; }

 private:
  std::string name_;
};

class DesktopVideoCodecFactoriesTest : public ::testing::Test {
 protected:
  ManualEventLoop loop;
  std::shared_ptr<DesktopCodecFailureRelay> relay = DesktopCodecFailureRelay::create(loop, false);

  DesktopVideoEncoderFactory encoders(const std::string& preferred, bool hevc) {
    DesktopVideoEncoderFactory::Codecs codecs;
    codecs.native = {kVP8, kVP9Profile2, kVP9Profile0, kVP9Bare, kAV1};
    codecs.createNative = [](const VideoCodec& c) {
      return std::make_unique<NamedEncoder>("native " + c.name);
    };
    codecs.createH264 = [](const VideoCodec&) { return std::make_unique<NamedEncoder>("H.264"); };
    codecs.hevcAvailable = [hevc] { return hevc; };
    return DesktopVideoEncoderFactory(preferred, relay, codecs);
  }
  DesktopVideoDecoderFactory decoders(bool hevc) {
    DesktopVideoDecoderFactory::Codecs codecs;
    codecs.native = {kVP8, kVP9Profile2, kVP9Profile0, kVP9Bare, kAV1};
    codecs.createNative = [](const VideoCodec& c) {
      return std::make_unique<NamedDecoder>("native " + c.name);
    };
    codecs.createH264 = [](const VideoCodec&) { return std::make_unique<NamedDecoder>("H.264"); };
    codecs.hevcAvailable = [hevc] { return hevc; };
    codecs.createHEVC = [this](std::shared_ptr<DesktopCodecFailureRelay> failures) {
      EXPECT_EQ(failures, relay);
      return std::make_unique<NamedDecoder>("HEVC");
    };
    return DesktopVideoDecoderFactory(relay, codecs);
  }
};

TEST_F(DesktopVideoCodecFactoriesTest, TheOfferFollowsThePreferredCodecAndWhatThisHostCanEncode) {
  struct Case {
    std::string preferred;
    bool hevc;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"H265", true, {"H265 1", "H264 640c34", "H264 42e034"}},
      // A host that cannot encode H.265 leads with H.264.
      {"H265", false, {"H264 640c34", "H264 42e034"}},
      {"VP9", true, {"VP9 0", "H264 640c34", "H264 42e034"}},
      {"AV1", true, {"AV1", "H264 640c34", "H264 42e034"}},
      {"H264", true, {"H264 640c34", "H264 42e034"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(encoders(c.preferred, c.hevc).supportedCodecs()), c.offered)
        << c.preferred << (c.hevc ? " with" : " without") << " an HEVC encoder";
  }
  const auto offered = encoders("H265", true).supportedCodecs();
  EXPECT_EQ(offered.front(), DesktopHEVC::codecInfo());
  EXPECT_EQ(offered[1].parameters.at("level-asymmetry-allowed"), "1");
  EXPECT_EQ(offered[1].parameters.at("packetization-mode"), "1");
}

TEST_F(DesktopVideoCodecFactoriesTest, TheReceiveListTakesHEVCWhereItDecodesAndNoOtherVP9Profile) {
  EXPECT_EQ(describe(decoders(true).supportedCodecs()),
            (std::vector<std::string>{"H265 1", "VP9 0", "AV1", "H264 640c34", "H264 42e034"}));
  EXPECT_EQ(describe(decoders(false).supportedCodecs()),
            (std::vector<std::string>{"VP9 0", "AV1", "H264 640c34", "H264 42e034"}));
}

TEST_F(DesktopVideoCodecFactoriesTest, CodecsAreMadeByExactName) {
  const auto factory = encoders("H265", true);
  EXPECT_EQ(factory.createEncoder(DesktopHEVC::codecInfo())->implementationName(), "libx265 HEVC");
  EXPECT_EQ(factory.createEncoder({"h265", {}})->implementationName(), "native h265");
  EXPECT_EQ(factory.createEncoder(h264CodecInfos()[1])->implementationName(), "H.264");
  EXPECT_EQ(factory.createEncoder(kVP9Profile0)->implementationName(), "native VP9");
  EXPECT_EQ(DesktopVideoEncoderFactory("H265", relay).createEncoder(kAV1), nullptr);

  const auto receive = decoders(true);
  EXPECT_EQ(receive.createDecoder(DesktopHEVC::codecInfo())->implementationName(), "HEVC");
  EXPECT_EQ(receive.createDecoder(h264CodecInfos()[0])->implementationName(), "H.264");
  EXPECT_EQ(receive.createDecoder(kAV1)->implementationName(), "native AV1");
}

TEST_F(DesktopVideoCodecFactoriesTest, TheHEVCDescriptionIsOneAndTheHostCanEncodeIt) {
  EXPECT_EQ(&DesktopHEVC::codecInfo(), &DesktopHEVC::codecInfo());
  const std::map<std::string, std::string> parameters = {
      {"profile-id", "1"}, {"tier-flag", "0"}, {"level-id", "153"}, {"tx-mode", "SRST"}};
  EXPECT_EQ(DesktopHEVC::codecInfo().parameters, parameters);
  EXPECT_TRUE(DesktopHEVC::hardwareEncoderAvailable());
}

}  // namespace
}  // namespace hx
