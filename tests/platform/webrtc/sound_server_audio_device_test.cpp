// The sound server's default input and output as an engine audio device,
// on a PulseAudio of the test's own whose null sink's monitor is the input:
// a tone the engine plays comes back as what is recorded. Without a server
// opening fails at once.

#include "platform/webrtc/sound_server_audio_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <vector>

#include "platform/runtime/loop_thread.h"
#include "tests/support/library_leak_suppressions.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/tone_audio_device.h"

namespace hx::test {
namespace {

constexpr double kTone = 440;
constexpr int kRate = 48000;

// Plays a tone and keeps what is recorded, as the engine's side would.
class ToneEngine final : public webrtc::AudioDeviceDelegate {
 public:
  void dispatchAsync(std::function<void()> work) override { thread_.loop().post(std::move(work)); }

  void getPlayoutData(webrtc::PlayoutAudioBlock& block) override {
    for (std::uint32_t i = 0; i < block.frameCount; ++i) {
      const auto sample = static_cast<std::int16_t>(8000 * std::sin(phase_));
      phase_ += 2 * std::numbers::pi * kTone / kRate;
      std::memcpy(block.data.data() + 2 * i, &sample, 2);
    }
  }

  void deliverRecordedData(const webrtc::RecordedAudioBlock& block) override {
    std::lock_guard guard(mutex_);
    EXPECT_EQ(block.frameCount, 480u);
    EXPECT_EQ(block.data.size(), 960u);
    for (std::size_t at = 0; at + 1 < block.data.size(); at += 2) {
      std::int16_t sample = 0;
      std::memcpy(&sample, block.data.data() + at, 2);
      recorded_.push_back(sample);
    }
    changed_.notify_all();
  }

  // The last half second recorded, once it is the tone unbroken.
  std::vector<std::int16_t> settledTone() {
    std::unique_lock lock(mutex_);
    std::vector<std::int16_t> tail;
    changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      if (recorded_.size() < kRate) return false;
      tail.assign(recorded_.end() - kRate / 2, recorded_.end());
      return isSteadyTone(tail);
    });
    return tail;
  }

  std::size_t recordedCount() {
    std::lock_guard guard(mutex_);
    return recorded_.size();
  }

 private:
  LoopThread thread_{"tone-engine"};
  double phase_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int16_t> recorded_;
};

TEST(SoundServerAudioDeviceTest, WithoutASoundServerOpeningFails) {
  ::setenv("PULSE_SERVER", kNoSoundServer, 1);
  try {
    webrtc::openSoundServerAudioDevice();
    FAIL() << "opened without a sound server";
  } catch (const webrtc::SoundServerUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be opened"), std::string::npos) << e.what();
  }
}

TEST(SoundServerAudioDeviceTest, WhatIsPlayedOnTheDefaultOutputIsRecordedFromItsMonitor) {
  if (!PrivateSoundServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
  PrivateSoundServer server;
  server.setAsDefault();
  auto engine = std::make_shared<ToneEngine>();
  auto device = webrtc::openSoundServerAudioDevice();
  ASSERT_TRUE(device->initializeWithDelegate(engine));
  ASSERT_TRUE(device->initializePlayout() && device->startPlayout());
  ASSERT_TRUE(device->initializeRecording() && device->startRecording());
  const std::vector<std::int16_t> tone = engine->settledTone();
  ASSERT_FALSE(tone.empty()) << "no unbroken half second of tone came back";
  EXPECT_NEAR(toneFrequency(tone, kRate), kTone, 2);

  ASSERT_TRUE(device->terminateDevice());
  EXPECT_FALSE(device->isRecording());
  EXPECT_FALSE(device->isPlaying());
  EXPECT_FALSE(device->isInitialized());
}

}  // namespace
}  // namespace hx::test
