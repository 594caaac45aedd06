#include "platform/audio/audio_converter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hx::audio {
namespace {

const AudioFormat kStereo48k{48000, 2, SampleFormat::signed16, true};

template <class T>
Bytes bytesOfSamples(const std::vector<T>& samples) {
  Bytes out(samples.size() * sizeof(T));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::vector<std::int16_t> samplesOf(const Bytes& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(AudioConverter, SameRateConversionsGiveEveryFrameAtOnce) {
  struct Case {
    const char* name;
    AudioFormat from;
    AudioSampleBuffer input;
    std::vector<std::int16_t> expected;
  };
  const std::vector<Case> cases = {
      {"s16 stereo unchanged",
       kStereo48k,
       {kStereo48k, 2, {bytesOfSamples<std::int16_t>({1, -2, 300, -400})}},
       {1, -2, 300, -400}},
      {"float to s16",
       {48000, 2, SampleFormat::float32, true},
       {AudioFormat{48000, 2, SampleFormat::float32, true},
        1,
        {bytesOfSamples<float>({0.5f, -1.0f})}},
       {16384, -32768}},
      {"planar float",
       {48000, 2, SampleFormat::float32, false},
       {AudioFormat{48000, 2, SampleFormat::float32, false},
        2,
        {bytesOfSamples<float>({0.25f, 0.5f}), bytesOfSamples<float>({-0.25f, -0.5f})}},
       {8192, -8192, 16384, -16384}},
  };
  for (const auto& c : cases) {
    auto converter = AudioConverter::make(c.from, kStereo48k);
    ASSERT_TRUE(converter) << c.name;
    Bytes out;
    EXPECT_EQ(converter->convert(c.input, c.input.frames + 32, out), c.input.frames) << c.name;
    EXPECT_EQ(samplesOf(out), c.expected) << c.name;
  }
}

TEST(AudioConverter, MonoSpreadsToBothChannels) {
  const AudioFormat mono{48000, 1, SampleFormat::signed16, true};
  auto converter = AudioConverter::make(mono, kStereo48k);
  ASSERT_TRUE(converter);
  Bytes out;
  EXPECT_EQ(converter->convert({mono, 2, {bytesOfSamples<std::int16_t>({1000, -1000})}}, 34, out),
            2);
  const auto samples = samplesOf(out);
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0], samples[1]);
  EXPECT_EQ(samples[2], samples[3]);
  EXPECT_GT(samples[0], 0);
}

TEST(AudioConverter, ResamplingKeepsTheRateOverTime) {
  const AudioFormat cd{44100, 2, SampleFormat::signed16, true};
  auto converter = AudioConverter::make(cd, kStereo48k);
  ASSERT_TRUE(converter);
  Bytes out;
  int total = 0;
  const AudioSampleBuffer chunk{cd, 441, {Bytes(441 * 4, 0)}};
  for (int i = 0; i < 100; ++i) {
    const auto written = converter->convert(chunk, 512, out);
    ASSERT_TRUE(written.has_value());
    EXPECT_LE(*written, 512);
    total += *written;
  }
  // One second in, one second out, less what the filter still holds.
  EXPECT_GT(total, 48000 - 100);
  EXPECT_LE(total, 48000);
  EXPECT_EQ(out.size(), static_cast<std::size_t>(total) * 4);
}

TEST(AudioConverter, RefusesFormatsWithoutAMeaning) {
  const AudioFormat cases[] = {
      {48000, 0, SampleFormat::signed16, true},  {0, 2, SampleFormat::signed16, true},
      {-44100, 2, SampleFormat::signed16, true}, {44100.5, 2, SampleFormat::signed16, true},
      {48000, 65, SampleFormat::signed16, true},
  };
  for (const auto& from : cases)
    EXPECT_EQ(AudioConverter::make(from, kStereo48k), nullptr) << from.channels;
}

}  // namespace
}  // namespace hx::audio
