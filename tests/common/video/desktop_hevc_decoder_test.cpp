#include "common/video/desktop_hevc_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "common/video/desktop_capture_pixel_buffer.h"
#include "common/video/desktop_codec_failure_relay.h"
#include "common/video/desktop_hevc_encoder.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/encoded_video_clip.h"
#include "tests/support/fake_decoder_relay.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_pictures.h"

namespace hx {
namespace {

using video::DecodeStatus;
using video::HevcDecompressionSession;

using CountingRelay = test::FakeDecoderRelay;

// NAL units with a header of the given type and a body.
Bytes nalUnit(int type, std::initializer_list<std::uint8_t> body = {0xaa, 0xbb}) {
  Bytes bytes{static_cast<std::uint8_t>(type << 1), 0x01};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}
constexpr int kVpsUnit = 32, kSpsUnit = 33, kPpsUnit = 34, kIdrUnit = 19, kTrailUnit = 1;

EncodedImage encodedImage(ByteView bytes, std::uint32_t rtp, std::int64_t captureMs, bool key) {
  EncodedImage image;
  image.buffer.assign(bytes.begin(), bytes.end());
  image.timeStamp = rtp;
  image.captureTimeMs = captureMs;
  image.frameType = key ? VideoFrameType::key : VideoFrameType::delta;
  return image;
}

Bytes annexBImage(std::initializer_list<std::pair<int, Bytes>> units) {
  Bytes out;
  for (const auto& [codeLength, u] : units) {
    if (codeLength == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// A decompression session that records what it is given and answers as told.
struct FakeSessions {
  struct Record {
    Bytes vps, sps, pps;
    std::vector<Bytes> samples;
    HevcDecompressionSession::Output output;
    int drains = 0;
  };
  std::vector<std::shared_ptr<Record>> made;
  std::optional<HevcDecompressionSession::Refusal> refuse;
  DecodeStatus answer = DecodeStatus::ok;
  // Whether a decode hands a picture back at once.
  bool emit = true;

  class Session final : public HevcDecompressionSession {
   public:
    Session(FakeSessions& owner, std::shared_ptr<Record> made)
        : owner_(owner), made_(std::move(made)) {}
    DecodeStatus decode(ByteView sample, std::uint64_t reference) override {
      made_->samples.emplace_back(sample.begin(), sample.end());
      if (owner_.answer == DecodeStatus::ok && owner_.emit)
        made_->output(DecodeStatus::ok, picture(), reference);
      return owner_.answer;
    }
    void waitForAsynchronousFrames() override { ++made_->drains; }

   private:
    FakeSessions& owner_;
    std::shared_ptr<Record> made_;
  };

  static std::shared_ptr<const PixelBuffer> picture() {
    struct Picture final : PixelBuffer {
      std::uint8_t bytes[64] = {};
      Format format() const override { return Format::i420; }
      int planeCount() const override { return 3; }
      int width() const override { return 4; }
      int height() const override { return 4; }
      std::span<const std::uint8_t> plane(int) const override { return bytes; }
      int stride(int) const override { return 4; }
    };
    return std::make_shared<Picture>();
  }

  DesktopHEVCDecoder::SessionFactory factory() {
    return [this](ByteView vps, ByteView sps, ByteView pps,
                  HevcDecompressionSession::Output output) -> HevcDecompressionSession::Made {
      if (refuse) return *refuse;
      auto m = std::make_shared<Record>(Record{{vps.begin(), vps.end()},
                                               {sps.begin(), sps.end()},
                                               {pps.begin(), pps.end()},
                                               {},
                                               std::move(output)});
      made.push_back(m);
      return std::make_unique<Session>(*this, m);
    };
  }
};

// A decoder over recording sessions, with what it reports and delivers.
struct DecoderHarness {
  DesktopHEVCDecoder& decoder(bool trace = false) {
    if (!decoder_) {
      DesktopHEVCDecoder::Options options;
      options.trace = trace;
      options.traceSink = [this](std::string_view line) { traceLines.emplace_back(line); };
      options.sessionFactory = sessions.factory();
      options.decodingSupported = [this] { return supported; };
      decoder_ = std::make_unique<DesktopHEVCDecoder>(relay, options);
      decoder_->setCallback([this](const DecodedVideoFrame& frame) { frames.push_back(frame); });
    }
    return *decoder_;
  }

  int decode(const Bytes& image, std::uint32_t rtp = 1, std::int64_t captureMs = 2,
             bool key = false) {
    return decoder().decode(encodedImage(image, rtp, captureMs, key), false, 77);
  }

  Bytes keyFrame(Bytes pps = nalUnit(kPpsUnit)) {
    return annexBImage({{4, nalUnit(kVpsUnit)},
                        {4, nalUnit(kSpsUnit)},
                        {4, std::move(pps)},
                        {3, nalUnit(kIdrUnit, {1, 2, 3})}});
  }

  std::shared_ptr<CountingRelay> relay = std::make_shared<CountingRelay>();
  FakeSessions sessions;
  bool supported = true;
  std::vector<DecodedVideoFrame> frames;
  std::vector<std::string> traceLines;
  std::unique_ptr<DesktopHEVCDecoder> decoder_;
};

class DesktopHEVCDecoderTest : public ::testing::Test, public DecoderHarness {};

TEST(DesktopHEVCDecoderSplit, FindsUnitsBetweenStartCodes) {
  struct Case {
    const char* name;
    Bytes buffer;
    std::vector<Bytes> units;
  };
  const Case cases[] = {
      {"too short", {0, 1}, {}},
      {"no start code", {9, 9, 9, 9}, {}},
      {"three-byte codes", {0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 7}, {{0x40, 1}, {0x42, 1, 7}}},
      // The zero before a three-byte code is the first byte of a four-byte
      // code, not the tail of the unit before it.
      {"four-byte code after a unit",
       {0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1},
       {{0x40, 1}, {0x42, 1}}},
      {"leading bytes belong to nothing", {7, 7, 0, 0, 0, 1, 0x26, 1}, {{0x26, 1}}},
      {"units shorter than 2 bytes are skipped", {0, 0, 1, 0x40, 0, 0, 1, 0x42, 1}, {{0x42, 1}}},
      {"empty unit between codes", {0, 0, 1, 0, 0, 1, 0x26, 1}, {{0x26, 1}}},
      {"a trailing zero stays with the last unit", {0, 0, 1, 0x26, 1, 0}, {{0x26, 1, 0}}},
  };
  for (const auto& c : cases) {
    const auto units = DesktopHEVCDecoder::splitAnnexB(c.buffer);
    std::vector<Bytes> got;
    for (auto u : units) got.emplace_back(u.begin(), u.end());
    EXPECT_EQ(got, c.units) << c.name;
  }
}

TEST_F(DesktopHEVCDecoderTest, AKeyFrameMakesTheSessionAndOneSampleOfItsPicture) {
  EXPECT_EQ(decode(keyFrame(), 90000, 1234, true), 0);
  ASSERT_EQ(sessions.made.size(), 1u);
  EXPECT_EQ(sessions.made[0]->vps, nalUnit(kVpsUnit));
  EXPECT_EQ(sessions.made[0]->sps, nalUnit(kSpsUnit));
  EXPECT_EQ(sessions.made[0]->pps, nalUnit(kPpsUnit));
  ASSERT_EQ(sessions.made[0]->samples.size(), 1u);
  EXPECT_EQ(sessions.made[0]->samples[0], (Bytes{0, 0, 0, 5, kIdrUnit << 1, 1, 1, 2, 3}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].timeStampNs, 1'234'000'000);
  EXPECT_EQ(frames[0].timeStamp, 90000u);
  EXPECT_EQ(frames[0].buffer->format(), PixelBuffer::Format::i420);
  EXPECT_EQ(relay->failures, 0);
}

TEST_F(DesktopHEVCDecoderTest, EveryPictureUnitOfAnImageGoesIntoOneSample) {
  ASSERT_EQ(decode(keyFrame()), 0);
  const Bytes image = annexBImage(
      {{4, nalUnit(35, {})}, {3, nalUnit(kTrailUnit, {9})}, {3, nalUnit(kTrailUnit, {8, 8})}});
  ASSERT_EQ(decode(image), 0);
  EXPECT_EQ(sessions.made[0]->samples.back(),
            (Bytes{0, 0, 0, 2, 35 << 1,         1, 0, 0, 0, 3, kTrailUnit << 1, 1, 9,
                   0, 0, 0, 4, kTrailUnit << 1, 1, 8, 8}));
}

TEST_F(DesktopHEVCDecoderTest, TheSessionIsRebuiltOnlyWhenAParameterSetChanges) {
  ASSERT_EQ(decode(keyFrame()), 0);
  ASSERT_EQ(decode(keyFrame()), 0);
  EXPECT_EQ(sessions.made.size(), 1u);
  ASSERT_EQ(decode(keyFrame(nalUnit(kPpsUnit, {0xaa, 0xbc}))), 0);
  ASSERT_EQ(sessions.made.size(), 2u);
  EXPECT_EQ(sessions.made[0]->drains, 1);
  EXPECT_EQ(sessions.made[1]->pps, nalUnit(kPpsUnit, {0xaa, 0xbc}));
}

TEST_F(DesktopHEVCDecoderTest, NothingDecodesBeforeTheParameterSets) {
  EXPECT_EQ(decode(annexBImage({{4, nalUnit(kTrailUnit)}})), -1);
  EXPECT_TRUE(sessions.made.empty());
  // Only two of the three are not enough either.
  EXPECT_EQ(
      decode(annexBImage({{4, nalUnit(kVpsUnit)}, {4, nalUnit(kSpsUnit)}, {3, nalUnit(kIdrUnit)}})),
      -1);
  EXPECT_TRUE(sessions.made.empty());
  EXPECT_EQ(relay->failures, 0);
}

TEST_F(DesktopHEVCDecoderTest, ParameterSetsAloneMakeTheSessionWithoutDecoding) {
  EXPECT_EQ(
      decode(annexBImage({{4, nalUnit(kVpsUnit)}, {4, nalUnit(kSpsUnit)}, {4, nalUnit(kPpsUnit)}})),
      0);
  ASSERT_EQ(sessions.made.size(), 1u);
  EXPECT_TRUE(sessions.made[0]->samples.empty());
  EXPECT_EQ(decode(annexBImage({{4, nalUnit(kTrailUnit)}})), 0);
  EXPECT_EQ(sessions.made[0]->samples.size(), 1u);
}

TEST_F(DesktopHEVCDecoderTest, AResetRequestStartsFromNoParameterSets) {
  ASSERT_EQ(decode(keyFrame()), 0);
  relay->resetPending = true;
  EXPECT_EQ(decode(annexBImage({{4, nalUnit(kTrailUnit)}})), -1);
  EXPECT_EQ(sessions.made[0]->drains, 1);
  EXPECT_EQ(decode(keyFrame()), 0);
  EXPECT_EQ(sessions.made.size(), 2u);
}

TEST_F(DesktopHEVCDecoderTest, FailuresAnswerAsTheirTableSays) {
  struct Case {
    const char* name;
    std::function<void(DecoderHarness&)> arrange;
    std::function<int(DecoderHarness&)> act;
    int result;
    int reported;
  };
  const Case cases[] = {
      {"decoding not supported", [](auto& t) { t.supported = false; },
       [](auto& t) { return t.decoder().startDecode(4); }, -1, 1},
      {"decoding supported", [](auto&) {}, [](auto& t) { return t.decoder().startDecode(4); }, 0,
       0},
      {"no unit", [](auto&) {},
       [](auto& t) {
         return t.decode({1, 2, 3, 4});
       },
       -1, 0},
      {"parameter set missing", [](auto&) {},
       [](auto& t) {
         return t.decode(annexBImage({{4, nalUnit(kIdrUnit)}}));
       },
       -1, 0},
      {"format refused",
       [](auto& t) { t.sessions.refuse = HevcDecompressionSession::Refusal::badFormat; },
       [](auto& t) { return t.decode(t.keyFrame()); }, -1, 0},
      {"session refused",
       [](auto& t) { t.sessions.refuse = HevcDecompressionSession::Refusal::sessionFailed; },
       [](auto& t) { return t.decode(t.keyFrame()); }, -1, 1},
      {"decoder malfunction", [](auto& t) { t.sessions.answer = DecodeStatus::malfunction; },
       [](auto& t) { return t.decode(t.keyFrame()); }, -1, 1},
      {"bad data", [](auto& t) { t.sessions.answer = DecodeStatus::badData; },
       [](auto& t) { return t.decode(t.keyFrame()); }, -1, 0},
  };
  for (const auto& c : cases) {
    DecoderHarness t;
    c.arrange(t);
    EXPECT_EQ(c.act(t), c.result) << c.name;
    EXPECT_EQ(t.relay->failures, c.reported) << c.name;
    EXPECT_TRUE(t.frames.empty()) << c.name;
  }
}

TEST_F(DesktopHEVCDecoderTest, AFailedSessionIsTriedAgainWithTheStoredParameterSets) {
  sessions.refuse = HevcDecompressionSession::Refusal::sessionFailed;
  EXPECT_EQ(decode(keyFrame()), -1);
  sessions.refuse.reset();
  EXPECT_EQ(decode(annexBImage({{4, nalUnit(kTrailUnit)}})), 0);
  EXPECT_EQ(sessions.made.size(), 1u);
}

TEST_F(DesktopHEVCDecoderTest, PicturesThatNeverComeBackDoNotPileUp) {
  sessions.emit = false;
  ASSERT_EQ(decode(keyFrame()), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(decode(annexBImage({{4, nalUnit(kTrailUnit)}})), 0);
  // The decoder hands back a picture for a reference long given up: it is
  // dropped, not delivered with another image's times.
  sessions.made[0]->output(DecodeStatus::ok, FakeSessions::picture(), 1);
  EXPECT_TRUE(frames.empty());
}

TEST_F(DesktopHEVCDecoderTest, AHugeCaptureTimeIsHeldAtTheLimit) {
  ASSERT_EQ(decode(keyFrame(), 1, std::numeric_limits<std::int64_t>::max() / 10), 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].timeStampNs, std::numeric_limits<std::int64_t>::max());
}

TEST_F(DesktopHEVCDecoderTest, TraceWritesALinePerKeyFrame) {
  decoder(/*trace=*/true);
  ASSERT_EQ(decode(keyFrame(), 3000, 5, true), 0);
  ASSERT_EQ(decode(annexBImage({{4, nalUnit(kTrailUnit)}}), 6000, 6, false), 0);
  ASSERT_EQ(traceLines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      traceLines[0], std::regex("HEVC decode key bytes=" + std::to_string(keyFrame().size()) +
                                " at=[0-9]+ render=77 rtp=3000\n")))
      << traceLines[0];
}

TEST_F(DesktopHEVCDecoderTest, ReportsItsName) {
  EXPECT_EQ(decoder().implementationName(), "libavcodec HEVC");
}

// The same decoder over libavcodec, on streams libx265 made.
class DesktopHEVCDecoderStreamTest : public ::testing::Test {
 protected:
  DesktopHEVCDecoderStreamTest() {
    decoder.setCallback([this](const DecodedVideoFrame& frame) { frames.push_back(frame); });
  }

  // The pictures as one I420 byte string each, without row padding.
  static std::string packed(const PixelBuffer& buffer) {
    std::string out;
    for (int p = 0; p < 3; ++p) {
      const int width = p == 0 ? buffer.width() : (buffer.width() + 1) / 2;
      const int height = p == 0 ? buffer.height() : (buffer.height() + 1) / 2;
      const auto plane = buffer.plane(p);
      for (int row = 0; row < height; ++row) {
        out.append(reinterpret_cast<const char*>(plane.data()) +
                       static_cast<std::size_t>(row) * buffer.stride(p),
                   width);
      }
    }
    return out;
  }

  // What ffmpeg's own decoder makes of the same access units.
  static std::vector<std::string> referencePictures(const test::EncodedClip& clip) {
    return referencePictures(clip.accessUnits, clip.width, clip.height);
  }
  static std::vector<std::string> referencePictures(const std::vector<Bytes>& accessUnits,
                                                    int width, int height) {
    test::TempFolder folder;
    std::string stream;
    for (const auto& au : accessUnits) stream.append(au.begin(), au.end());
    std::ofstream(folder / "clip.h265", std::ios::binary) << stream;
    int status = 0;
    test::runCommand("ffmpeg -hide_banner -loglevel error -f hevc -i '" +
                         (folder / "clip.h265").string() + "' -f rawvideo -pix_fmt yuv420p '" +
                         (folder / "clip.yuv").string() + "' 2>&1",
                     &status);
    EXPECT_EQ(status, 0);
    const std::string all = test::readFile(folder / "clip.yuv");
    const std::size_t size = static_cast<std::size_t>(width) * height * 3 / 2;
    std::vector<std::string> pictures;
    for (std::size_t at = 0; at + size <= all.size(); at += size)
      pictures.push_back(all.substr(at, size));
    return pictures;
  }

  // Decodes every image of the host's encoder; what ffmpeg makes of them,
  // empty when one did not decode.
  std::vector<std::string> decodeEach(const std::vector<EncodedImage>& images, int width,
                                      int height) {
    std::vector<Bytes> accessUnits;
    for (const EncodedImage& image : images) {
      accessUnits.push_back(image.buffer);
      if (decoder.decode(image, false, 0) != 0) {
        ADD_FAILURE() << "image " << accessUnits.size() - 1 << " did not decode";
        return {};
      }
    }
    return referencePictures(accessUnits, width, height);
  }

  std::shared_ptr<CountingRelay> relay = std::make_shared<CountingRelay>();
  DesktopHEVCDecoder decoder{relay};
  std::vector<DecodedVideoFrame> frames;
};

TEST_F(DesktopHEVCDecoderStreamTest, AStreamDecodesFrameExact) {
  const auto clip = test::encodedClip("H265", 320, 240, 45, 20);
  ASSERT_EQ(decoder.startDecode(1), 0);
  for (std::size_t i = 0; i < clip.accessUnits.size(); ++i) {
    ASSERT_EQ(decoder.decode(encodedImage(clip.accessUnits[i], static_cast<std::uint32_t>(3000 * i),
                                          static_cast<std::int64_t>(i), clip.keyFrames[i]),
                             false, 0),
              0)
        << "access unit " << i;
  }
  const auto reference = referencePictures(clip);
  ASSERT_EQ(frames.size(), clip.accessUnits.size());
  ASSERT_EQ(reference.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].timeStamp, 3000 * i);
    EXPECT_EQ(frames[i].timeStampNs, static_cast<std::int64_t>(i) * 1'000'000);
    EXPECT_TRUE(packed(*frames[i].buffer) == reference[i]) << "picture " << i << " differs";
  }
  EXPECT_EQ(relay->failures, 0);
}

TEST_F(DesktopHEVCDecoderStreamTest, TheHostEncodersOutputDecodesFrameExact) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  ManualEventLoop loop;
  auto relay = DesktopCodecFailureRelay::create(loop, false);
  DesktopHEVCEncoder encoder(relay, DesktopHEVCEncoder::Environment{});
  std::vector<EncodedImage> images;
  encoder.setCallback([&](const EncodedImage& image) {
    images.push_back(image);
    return true;
  });
  ASSERT_EQ(encoder.startEncode({"H265", kWidth, kHeight, 3000, 30}, 8), kVideoCodecOK);
  // A document scrolling, with a key frame in the middle.
  for (int i = 0; i < 24; ++i) {
    const std::int64_t at = (10 + i) * 33'333'333LL;
    auto picture = std::make_shared<const DesktopCapturePixelBuffer>(
        test::desktopPicture(kWidth, kHeight, i), std::nullopt);
    ASSERT_EQ(encoder.encode({picture, static_cast<std::uint32_t>(at / 11111), at},
                             {i == 12 ? VideoFrameType::key : VideoFrameType::delta}),
              kVideoCodecOK);
  }
  encoder.release();
  ASSERT_EQ(images.size(), 24u);

  const auto reference = decodeEach(images, kWidth, kHeight);
  ASSERT_EQ(frames.size(), images.size());
  ASSERT_EQ(reference.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].timeStamp, images[i].timeStamp);
    EXPECT_EQ(frames[i].timeStampNs, images[i].captureTimeMs * 1'000'000);
    EXPECT_TRUE(packed(*frames[i].buffer) == reference[i]) << "picture " << i << " differs";
  }
}

// A still screen from the host's encoder to this decoder, which spreads the
// rows of a wavefront picture over threads: after the change the picture is
// encoded once more, then repeated, and every repeat decodes to exactly the
// picture before, here as in ffmpeg.
TEST_F(DesktopHEVCDecoderStreamTest, RepeatsOfAStillScreenDecodeToThePictureBefore) {
  constexpr int kWidth = 1920;
  constexpr int kHeight = 1080;
  constexpr int kPictures = 8;
  constexpr int kFirstRepeat = 3;
  ManualEventLoop loop;
  DesktopHEVCEncoder encoder(DesktopCodecFailureRelay::create(loop, false),
                             DesktopHEVCEncoder::Environment{});
  std::vector<EncodedImage> images;
  encoder.setCallback([&](const EncodedImage& image) {
    images.push_back(image);
    return true;
  });
  ASSERT_EQ(encoder.startEncode({"H265", kWidth, kHeight, 3000, 30}, 8), kVideoCodecOK);
  for (int i = 0; i < kPictures; ++i) {
    // The first picture, a change, then the screen holds still.
    const int content = std::min(i, 1);
    const DesktopCaptureMetadata metadata(std::uint64_t(content) + 1, 0,
                                          i > 1 ? std::optional(0.0) : std::nullopt, false);
    const std::int64_t at = (10 + i) * 500'000'000LL;
    auto picture = std::make_shared<const DesktopCapturePixelBuffer>(
        test::desktopPicture(kWidth, kHeight, content), metadata);
    ASSERT_EQ(encoder.encode({picture, static_cast<std::uint32_t>(at / 11111), at},
                             {i == 0 ? VideoFrameType::key : VideoFrameType::delta}),
              kVideoCodecOK);
  }
  encoder.release();
  ASSERT_EQ(images.size(), std::size_t(kPictures));

  const auto reference = decodeEach(images, kWidth, kHeight);
  ASSERT_EQ(frames.size(), images.size());
  ASSERT_EQ(reference.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_TRUE(packed(*frames[i].buffer) == reference[i]);
    if (i >= kFirstRepeat) {
      EXPECT_LT(images[i].buffer.size(), 600u);
      EXPECT_TRUE(packed(*frames[i].buffer) == packed(*frames[i - 1].buffer));
    }
  }
  EXPECT_EQ(relay->failures, 0);
}

TEST_F(DesktopHEVCDecoderStreamTest, NewParameterSetsMidStreamRebuildTheSession) {
  const auto small = test::encodedClip("H265", 160, 120, 5, 60);
  const auto large = test::encodedClip("H265", 320, 240, 5, 60);
  for (const auto* clip : {&small, &large, &small}) {
    for (std::size_t i = 0; i < clip->accessUnits.size(); ++i) {
      ASSERT_EQ(
          decoder.decode(encodedImage(clip->accessUnits[i], 0, 0, clip->keyFrames[i]), false, 0),
          0);
    }
  }
  ASSERT_EQ(frames.size(), 15u);
  EXPECT_EQ(frames[4].buffer->width(), 160);
  EXPECT_EQ(frames[5].buffer->width(), 320);
  EXPECT_EQ(frames[9].buffer->height(), 240);
  EXPECT_EQ(frames[10].buffer->width(), 160);
}

TEST_F(DesktopHEVCDecoderStreamTest, DamagedUnitsFailWithoutHarmAndAKeyFrameRecovers) {
  const auto clip = test::encodedClip("H265", 160, 120, 3, 60);
  const Bytes& key = clip.accessUnits[0];
  const auto units = DesktopHEVCDecoder::splitAnnexB(key);
  // Where the SPS starts in the key frame, and where its picture starts.
  const auto offsetOf = [&](int type) {
    for (auto u : units) {
      if (((u[0] >> 1) & 0x3f) == type) return static_cast<std::size_t>(u.data() - key.data());
    }
    return std::size_t{0};
  };
  Bytes truncatedSlice(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(offsetOf(19) + 6));
  Bytes brokenSps = key;
  std::fill(brokenSps.begin() + static_cast<std::ptrdiff_t>(offsetOf(33) + 2),
            brokenSps.begin() + static_cast<std::ptrdiff_t>(offsetOf(33) + 12), 0xff);
  Bytes garbageSlice = key;
  for (std::size_t i = offsetOf(19) + 4; i < garbageSlice.size(); i += 3) garbageSlice[i] ^= 0x5a;

  struct Case {
    const char* name;
    const Bytes* image;
    // Parameter sets are checked when the session is made; damage inside a
    // picture may only show as a picture that never comes.
    std::optional<int> result;
  };
  const Case cases[] = {
      {"parameter sets that describe nothing", &brokenSps, -1},
      {"a slice cut short", &truncatedSlice, std::nullopt},
      {"a slice of noise", &garbageSlice, std::nullopt},
  };
  for (const auto& c : cases) {
    frames.clear();
    const int result = decoder.decode(encodedImage(*c.image, 0, 0, true), false, 0);
    EXPECT_TRUE(result == 0 || result == -1) << c.name;
    if (c.result) {
      EXPECT_EQ(result, *c.result) << c.name;
    }
    EXPECT_TRUE(frames.empty()) << c.name;
    EXPECT_EQ(decoder.decode(encodedImage(key, 7, 8, true), false, 0), 0) << c.name;
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].timeStamp, 7u);
  }
  EXPECT_EQ(relay->failures, 0);
}

}  // namespace
}  // namespace hx
