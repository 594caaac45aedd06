#include "host/capture/system_audio_device.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hx {
namespace {

using audio::AudioFormat;
using audio::AudioSampleBuffer;
using audio::SampleFormat;

const AudioFormat kS16Stereo48k{48000, 2, SampleFormat::signed16, true};
const AudioFormat kFloatStereo48k{48000, 2, SampleFormat::float32, true};

// `frames` frames of 16-bit stereo whose left sample counts up from `first`.
AudioSampleBuffer countingSamples(int frames, int first = 0) {
  Bytes bytes(static_cast<std::size_t>(frames) * 4);
  for (int i = 0; i < frames; ++i) {
    const auto value = static_cast<std::int16_t>(first + i);
    std::memcpy(&bytes[static_cast<std::size_t>(i) * 4], &value, 2);
    std::memcpy(&bytes[static_cast<std::size_t>(i) * 4 + 2], &value, 2);
  }
  return {kS16Stereo48k, frames, {std::move(bytes)}};
}

AudioSampleBuffer silentSamples(const AudioFormat& format, int frames) {
  const std::size_t bytes =
      static_cast<std::size_t>(frames) * format.bytesPerSample() * format.channels;
  return {format, frames, {Bytes(bytes, 0)}};
}

// WebRTC's side: it queues the device's deliveries until the test runs them.
class FakeAudioDelegate final : public AudioDeviceDelegate {
 public:
  struct Block {
    double sampleTime;
    std::uint32_t frames;
    std::uint32_t channels;
    Bytes data;
  };

  void dispatchAsync(std::function<void()> work) override { queued.push_back(std::move(work)); }
  void getPlayoutData(webrtc::PlayoutAudioBlock&) override { ADD_FAILURE() << "never plays"; }
  void deliverRecordedData(const RecordedAudioBlock& block) override {
    EXPECT_EQ(block.actionFlags, 0u);
    EXPECT_EQ(block.busNumber, 0u);
    delivered.push_back({block.sampleTime,
                         block.frameCount,
                         block.channels,
                         {block.data.begin(), block.data.end()}});
  }
  void runQueued() {
    auto work = std::move(queued);
    queued.clear();
    for (auto& w : work) w();
  }

  std::vector<std::function<void()>> queued;
  std::vector<Block> delivered;
};

class SystemAudioDeviceTest : public ::testing::Test {
 protected:
  SystemAudioDeviceTest() {
    device->initializeWithDelegate(delegate);
    device->startRecording();
  }

  std::shared_ptr<SystemAudioDevice> device = SystemAudioDevice::create();
  std::shared_ptr<FakeAudioDelegate> delegate = std::make_shared<FakeAudioDelegate>();
};

TEST(SystemAudioDeviceFacts, ReportsAFixed48kStereoDevice) {
  auto device = SystemAudioDevice::create();
  EXPECT_EQ(device->deviceInputSampleRate(), 48000);
  EXPECT_EQ(device->inputIOBufferDuration(), 0.01);
  EXPECT_EQ(device->inputNumberOfChannels(), 2);
  EXPECT_EQ(device->inputLatency(), 0.01);
  EXPECT_EQ(device->deviceOutputSampleRate(), 48000);
  EXPECT_EQ(device->outputNumberOfChannels(), 2);
  EXPECT_EQ(device->outputLatency(), 0);
  EXPECT_TRUE(device->isPlayoutInitialized());
  EXPECT_FALSE(device->isPlaying());
  EXPECT_TRUE(device->startPlayout());
  EXPECT_FALSE(device->isPlaying());
  EXPECT_FALSE(device->isInitialized());
  auto delegate = std::make_shared<FakeAudioDelegate>();
  EXPECT_TRUE(device->initializeWithDelegate(delegate));
  EXPECT_TRUE(device->isInitialized());
  EXPECT_TRUE(device->startRecording());
  EXPECT_TRUE(device->isRecording());
  EXPECT_TRUE(device->terminateDevice());
  EXPECT_FALSE(device->isInitialized());
  EXPECT_FALSE(device->isRecording());
}

TEST(SystemAudioDeviceFacts, ConversionRoomIsTheFramesAt48kPlus32) {
  EXPECT_EQ(SystemAudioDevice::outputCapacityFrames(1024, 48000), 1056);
  EXPECT_EQ(SystemAudioDevice::outputCapacityFrames(441, 44100), 512);
  EXPECT_EQ(SystemAudioDevice::outputCapacityFrames(1000, 96000), 532);
}

TEST_F(SystemAudioDeviceTest, AudioIsCutIntoTenMillisecondBlocks) {
  device->push(countingSamples(1024));
  EXPECT_EQ(device->pendingBytes(), 256u);
  EXPECT_EQ(device->sampleTime(), 960);
  EXPECT_EQ(device->queuedBlocks(), 2);
  delegate->runQueued();
  ASSERT_EQ(delegate->delivered.size(), 2u);
  EXPECT_EQ(delegate->delivered[0].sampleTime, 0);
  EXPECT_EQ(delegate->delivered[1].sampleTime, 480);
  for (const auto& block : delegate->delivered) {
    EXPECT_EQ(block.frames, 480u);
    EXPECT_EQ(block.channels, 2u);
    EXPECT_EQ(block.data.size(), 1920u);
  }
  // The second block starts where the first ended.
  std::int16_t first = 0;
  std::memcpy(&first, delegate->delivered[1].data.data(), 2);
  EXPECT_EQ(first, 480);
  EXPECT_EQ(device->queuedBlocks(), 0);

  // The rest joins the next push.
  device->push(countingSamples(416, 1024));
  delegate->runQueued();
  ASSERT_EQ(delegate->delivered.size(), 3u);
  EXPECT_EQ(delegate->delivered[2].sampleTime, 960);
  std::memcpy(&first, delegate->delivered[2].data.data(), 2);
  EXPECT_EQ(first, 960);
  EXPECT_EQ(device->pendingBytes(), 0u);
}

TEST_F(SystemAudioDeviceTest, OtherFormatsAreConvertedAndAChangeStartsAfresh) {
  device->push(silentSamples(kFloatStereo48k, 100));
  EXPECT_EQ(device->pendingBytes(), 400u);
  // Another format: what was pending is dropped before its own audio counts.
  device->push(silentSamples(kS16Stereo48k, 100));
  EXPECT_EQ(device->pendingBytes(), 400u);
  device->push(silentSamples(AudioFormat{44100, 1, SampleFormat::float32, true}, 441));
  EXPECT_LE(device->pendingBytes(), 512u * 4);
  EXPECT_GT(device->pendingBytes(), 400u * 4);
}

TEST_F(SystemAudioDeviceTest, NothingHappensWhileNotRecording) {
  device->stopRecording();
  device->push(countingSamples(1024));
  EXPECT_EQ(device->pendingBytes(), 0u);
  EXPECT_EQ(device->sampleTime(), 0);
  EXPECT_TRUE(delegate->queued.empty());
}

TEST_F(SystemAudioDeviceTest, UnreadableAudioIsDropped) {
  AudioSampleBuffer noFormat = countingSamples(1024);
  noFormat.format.reset();
  AudioSampleBuffer noFrames = countingSamples(0);
  AudioSampleBuffer short_ = countingSamples(1024);
  short_.buffers[0].resize(100);
  AudioSampleBuffer planarAsOne =
      silentSamples(AudioFormat{48000, 2, SampleFormat::float32, false}, 480);
  AudioSampleBuffer noChannels = silentSamples(kS16Stereo48k, 480);
  noChannels.format->channels = 0;
  for (const auto* samples : {&noFormat, &noFrames, &short_, &planarAsOne, &noChannels}) {
    device->push(*samples);
    EXPECT_EQ(device->pendingBytes(), 0u);
    EXPECT_EQ(device->sampleTime(), 0);
  }
}

TEST_F(SystemAudioDeviceTest, ABacklogBeyond200msIsThrownAway) {
  device->push(countingSamples(9601));
  EXPECT_EQ(device->pendingBytes(), 0u);
  EXPECT_EQ(device->sampleTime(), 0);
  EXPECT_TRUE(delegate->queued.empty());
  device->push(countingSamples(9600));
  EXPECT_EQ(delegate->queued.size(), 20u);
  EXPECT_EQ(device->pendingBytes(), 0u);
}

TEST_F(SystemAudioDeviceTest, BlocksBeyondTwentyWaitingAreDroppedAndLeaveAGap) {
  device->push(countingSamples(9600));
  ASSERT_EQ(device->queuedBlocks(), 20);
  device->push(countingSamples(480));
  EXPECT_EQ(device->queuedBlocks(), 20);
  EXPECT_EQ(device->sampleTime(), 10080);
  delegate->runQueued();
  EXPECT_EQ(delegate->delivered.size(), 20u);
  device->push(countingSamples(480));
  delegate->runQueued();
  ASSERT_EQ(delegate->delivered.size(), 21u);
  EXPECT_EQ(delegate->delivered[19].sampleTime, 9120);
  EXPECT_EQ(delegate->delivered[20].sampleTime, 10080);
}

TEST_F(SystemAudioDeviceTest, BlocksWaitingWhenRecordingStopsAreNotDelivered) {
  device->push(countingSamples(960));
  device->stopRecording();
  delegate->runQueued();
  EXPECT_TRUE(delegate->delivered.empty());
  EXPECT_EQ(device->queuedBlocks(), 0);
}

TEST_F(SystemAudioDeviceTest, WithoutADelegateThePushEndsAfterOneBlock) {
  delegate.reset();
  device->push(countingSamples(1024));
  EXPECT_EQ(device->sampleTime(), 480);
  EXPECT_EQ(device->pendingBytes(), 4096u - 1920u);
}

}  // namespace
}  // namespace hx
