// The sound server's default input and output as an engine audio device,
// on a PulseAudio of the test's own whose null sink's monitor is the input:
// a tone the engine plays comes back as what is recorded. Without a server
// opening fails at once.

#include "platform/webrtc/sound_server_audio_device.h"

#include <gtest/gtest.h>

#include "tests/support/private_sound_server.h"
#include "tests/support/tone_audio_delegate.h"
#include "tests/support/tone_audio_device.h"

namespace hx::test {
namespace {

constexpr double kTone = 440;
constexpr int kRate = ToneAudioDelegate::kRate;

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
  auto engine = std::make_shared<ToneAudioDelegate>(kTone);
  auto device = webrtc::openSoundServerAudioDevice();
  ASSERT_TRUE(device->initializeWithDelegate(engine));
  ASSERT_TRUE(device->initializePlayout() && device->startPlayout());
  ASSERT_TRUE(device->initializeRecording() && device->startRecording());
  const std::vector<std::int16_t> tone = engine->recordedOnce(
      kRate / 2, [](const std::vector<std::int16_t>& tail) { return isSteadyTone(tail); });
  ASSERT_FALSE(tone.empty()) << "no unbroken half second of tone came back";
  EXPECT_NEAR(toneFrequency(tone, kRate), kTone, 2);
  EXPECT_EQ(engine->oddBlocks(), 0);

  ASSERT_TRUE(device->terminateDevice());
  EXPECT_FALSE(device->isRecording());
  EXPECT_FALSE(device->isPlaying());
  EXPECT_FALSE(device->isInitialized());
}

}  // namespace
}  // namespace hx::test
