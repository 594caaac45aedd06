#include "host/voice/headless_voice_audio_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

using Samples = std::vector<std::int16_t>;

Bytes pcm(const Samples& samples) {
  Bytes bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

Samples samplesOf(ByteView bytes) {
  Samples samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The engine's side: it queues the device's work until the test runs it,
// plays what the test gives it and keeps what the device records.
class FakeEngineAudio final : public webrtc::AudioDeviceDelegate {
 public:
  void dispatchAsync(std::function<void()> work) override {
    ++dispatches;
    queued.push_back(std::move(work));
  }
  void getPlayoutData(webrtc::PlayoutAudioBlock& block) override {
    EXPECT_EQ(block.frameCount, 480u);
    EXPECT_EQ(block.channels, 1u);
    EXPECT_EQ(block.data.size(), 960u);
    playoutTimes.push_back(block.sampleTime);
    for (std::size_t i = 0; i < block.frameCount && !toPlay.empty(); ++i) {
      std::memcpy(block.data.data() + 2 * i, &toPlay.front(), 2);
      toPlay.pop_front();
    }
  }
  void deliverRecordedData(const webrtc::RecordedAudioBlock& block) override {
    EXPECT_EQ(block.frameCount, 480u);
    recordTimes.push_back(block.sampleTime);
    recorded.emplace_back(block.data.begin(), block.data.end());
  }
  void runQueued() {
    auto work = std::move(queued);
    queued.clear();
    for (auto& w : work) w();
  }

  int dispatches = 0;
  std::vector<std::function<void()>> queued;
  std::deque<std::int16_t> toPlay;
  std::vector<double> playoutTimes;
  std::vector<double> recordTimes;
  std::vector<Bytes> recorded;
};

class HeadlessVoiceAudioDeviceTest : public ::testing::Test {
 protected:
  HeadlessVoiceAudioDeviceTest() {
    device->initializeWithDelegate(engine);
    device->setOnUplinkPCM24k([this](Bytes chunk) { chunks.push_back(std::move(chunk)); });
  }

  // One timer fire and the work it hands the engine.
  void tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      loop.advance(Seconds(0.01));
      engine->runQueued();
    }
  }

  // What the next recording tick delivers, as samples.
  Samples recordedTick() {
    tick();
    return engine->recorded.empty() ? Samples{} : samplesOf(engine->recorded.back());
  }

  ManualEventLoop loop;
  std::shared_ptr<FakeEngineAudio> engine = std::make_shared<FakeEngineAudio>();
  std::shared_ptr<HeadlessVoiceAudioDevice> device = HeadlessVoiceAudioDevice::create(&loop);
  std::vector<Bytes> chunks;
};

TEST_F(HeadlessVoiceAudioDeviceTest, TheUplinkHandsOver40MsChunksAtTheServicesRate) {
  struct Case {
    int rate;
    int expectedRate;
    std::size_t chunkBytes;
  };
  for (const Case c : {Case{24000, 24000, 1920}, Case{16000, 16000, 1280},
                       Case{8000, 24000, 1920}, Case{48000, 24000, 1920}}) {
    SCOPED_TRACE(c.rate);
    chunks.clear();
    device->startPlayout();
    device->setUplinkSampleRate(c.rate);
    EXPECT_EQ(device->uplinkSampleRate(), c.expectedRate);
    tick(3);
    EXPECT_TRUE(chunks.empty());
    tick();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].size(), c.chunkBytes);
    tick(4);
    EXPECT_EQ(chunks.size(), 2u);
    // A new rate drops what was gathered: four more ticks for a chunk.
    tick(2);
    device->setUplinkSampleRate(c.rate);
    tick(3);
    EXPECT_EQ(chunks.size(), 2u);
    tick();
    EXPECT_EQ(chunks.size(), 3u);
    device->stopPlayout();
  }
  EXPECT_EQ(engine->playoutTimes.back(), 480.0 * (static_cast<double>(engine->playoutTimes.size()) - 1));
}

TEST_F(HeadlessVoiceAudioDeviceTest, PlayoutIsReducedByPlainAveragesTruncatedTowardZero) {
  struct Case {
    int rate;
    Samples played;
    Samples firstReduced;
  };
  const Case cases[] = {
      {16000, {-1, -1, 0}, {0}},
      {24000, {-1, 0}, {0}},
      {24000, {-3, -4, 32767, 32767}, {-3, 32767}},
      {16000, {-32768, -32768, -32768, 3, 3, 4}, {-32768, 3}},
  };
  device->startPlayout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    device->setUplinkSampleRate(c.rate);
    chunks.clear();
    engine->toPlay.assign(c.played.begin(), c.played.end());
    tick(4);
    ASSERT_EQ(chunks.size(), 1u);
    const Samples reduced = samplesOf(chunks[0]);
    EXPECT_EQ(Samples(reduced.begin(), reduced.begin() + static_cast<std::ptrdiff_t>(c.firstReduced.size())),
              c.firstReduced);
  }
}

TEST_F(HeadlessVoiceAudioDeviceTest, StoppingPlayoutDropsAPartChunk) {
  device->startPlayout();
  tick(3);
  device->stopPlayout();
  tick();
  device->startPlayout();
  tick(3);
  EXPECT_TRUE(chunks.empty());
  tick();
  EXPECT_EQ(chunks.size(), 1u);
}

TEST_F(HeadlessVoiceAudioDeviceTest, DownlinkIsDoubledByMidpointsJoiningChunks) {
  struct Case {
    std::string name;
    Samples first;
    Samples second;
    Samples expected;  // what the first recording tick starts with
  };
  const Case cases[] = {
      {"from silence", {100}, {}, {50, 100}},
      {"no overflow", {32767, 32767}, {}, {16383, 32767, 32767, 32767}},
      {"toward zero", {0, -3}, {}, {0, 0, -1, -3}},
      {"chunks join", {10}, {20}, {5, 10, 15, 20}},
  };
  device->startRecording();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device->clearDownlink();
    device->enqueueDownlinkPCM24k(pcm(c.first));
    if (!c.second.empty()) device->enqueueDownlinkPCM24k(pcm(c.second));
    const Samples delivered = recordedTick();
    ASSERT_EQ(delivered.size(), 480u);
    EXPECT_EQ(Samples(delivered.begin(), delivered.begin() + static_cast<std::ptrdiff_t>(c.expected.size())),
              c.expected);
    EXPECT_TRUE(std::all_of(delivered.begin() + static_cast<std::ptrdiff_t>(c.expected.size()),
                            delivered.end(), [](std::int16_t s) { return s == 0; }));
  }
}

TEST_F(HeadlessVoiceAudioDeviceTest, OddAndShortDownlinkChunks) {
  device->startRecording();
  device->enqueueDownlinkPCM24k(pcm({1000}));
  recordedTick();
  // One byte changes nothing, not even the sample the next chunk starts from.
  device->enqueueDownlinkPCM24k(Bytes{0x7f});
  EXPECT_EQ(device->pendingDownlinkBytes(), 0u);
  // Three bytes are one sample and a stray byte.
  Bytes three = pcm({2000});
  three.push_back(0x55);
  device->enqueueDownlinkPCM24k(three);
  EXPECT_EQ(device->pendingDownlinkBytes(), 4u);
  EXPECT_EQ(recordedTick()[0], 1500);
  // After clearing, the next chunk starts from zero.
  device->enqueueDownlinkPCM24k(pcm({4000}));
  device->clearDownlink();
  device->enqueueDownlinkPCM24k(pcm({600}));
  EXPECT_EQ(recordedTick()[0], 300);
}

TEST_F(HeadlessVoiceAudioDeviceTest, AShortQueueIsFollowedBySilenceAndEmptied) {
  device->startRecording();
  Samples model(125);
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<std::int16_t>(i + 1);
  device->enqueueDownlinkPCM24k(pcm(model));
  EXPECT_EQ(device->pendingDownlinkBytes(), 500u);
  const Samples delivered = recordedTick();
  EXPECT_EQ(delivered[249], 125);
  EXPECT_NE(delivered[248], 0);
  EXPECT_TRUE(std::all_of(delivered.begin() + 250, delivered.end(),
                          [](std::int16_t s) { return s == 0; }));
  EXPECT_EQ(device->pendingDownlinkBytes(), 0u);
  EXPECT_EQ(device->downlinkReadOffset(), 0u);
  // Underrun: silence for as long as recording runs, stamped on.
  EXPECT_EQ(recordedTick(), Samples(480, 0));
  EXPECT_EQ(engine->recordTimes, (std::vector<double>{0, 480}));
}

TEST_F(HeadlessVoiceAudioDeviceTest, TheQueueIsCompactedLateAndCappedAt45Seconds) {
  device->startRecording();
  // 41 ticks' worth; 40 delivered (38,400 bytes) are compacted away by the
  // next chunk, not before.
  device->enqueueDownlinkPCM24k(Bytes(41 * 480, 0));
  tick(39);
  device->enqueueDownlinkPCM24k(Bytes(2, 0));
  EXPECT_EQ(device->downlinkReadOffset(), 39u * 960);
  tick();
  device->enqueueDownlinkPCM24k(Bytes(2, 0));
  EXPECT_EQ(device->downlinkReadOffset(), 0u);
  EXPECT_EQ(device->pendingDownlinkBytes(), 960u + 8);

  device->stopRecording();
  device->clearDownlink();
  const std::size_t nearly = HeadlessVoiceAudioDevice::kDownlinkLimitBytes - 4;
  device->enqueueDownlinkPCM24k(Bytes(nearly / 2, 0));
  EXPECT_EQ(device->pendingDownlinkBytes(), nearly);
  // Under the cap: the whole chunk goes in, even past it.
  device->enqueueDownlinkPCM24k(Bytes(4800, 0));
  EXPECT_EQ(device->pendingDownlinkBytes(), nearly + 9600);
  // At the cap: the whole chunk is dropped.
  device->enqueueDownlinkPCM24k(Bytes(2, 0));
  EXPECT_EQ(device->pendingDownlinkBytes(), nearly + 9600);
}

TEST_F(HeadlessVoiceAudioDeviceTest, StoppedRecordingKeepsTheQueueForLater) {
  device->startRecording();
  device->stopRecording();
  device->enqueueDownlinkPCM24k(pcm({200}));
  tick(3);
  EXPECT_TRUE(engine->recorded.empty());
  device->startRecording();
  EXPECT_EQ(recordedTick()[1], 200);
}

TEST_F(HeadlessVoiceAudioDeviceTest, TheEngineIsEnteredOnlyWhileStartedAndOneTickAtATime) {
  // Neither half started: the timer runs, the engine is never entered.
  tick(5);
  EXPECT_EQ(engine->dispatches, 0);
  device->startPlayout();
  device->startRecording();
  // The engine falls behind: fires while a tick is in flight are skipped.
  loop.advance(Seconds(0.05));
  EXPECT_EQ(engine->dispatches, 1);
  engine->runQueued();
  tick();
  EXPECT_EQ(engine->dispatches, 2);
  // Playout runs before recording, both each tick.
  EXPECT_EQ(engine->playoutTimes, (std::vector<double>{0, 480}));
  EXPECT_EQ(engine->recordTimes, (std::vector<double>{0, 480}));

  // Terminated: the timer stops and queued work finds no delegate.
  loop.advance(Seconds(0.01));
  EXPECT_EQ(engine->dispatches, 3);
  device->terminateDevice();
  EXPECT_FALSE(device->isInitialized());
  EXPECT_FALSE(device->isPlaying());
  engine->runQueued();
  EXPECT_EQ(engine->playoutTimes.size(), 2u);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  // A new delegate starts a new timer; starting is up to the engine again.
  device->initializeWithDelegate(engine);
  device->startPlayout();
  tick();
  EXPECT_EQ(engine->playoutTimes.back(), 960);
}

TEST_F(HeadlessVoiceAudioDeviceTest, NoUplinkCallbackDiscardsChunks) {
  device->setOnUplinkPCM24k(nullptr);
  device->startPlayout();
  tick(4);
  device->setOnUplinkPCM24k([this](Bytes chunk) { chunks.push_back(std::move(chunk)); });
  tick(3);
  EXPECT_TRUE(chunks.empty());
  tick();
  EXPECT_EQ(chunks.size(), 1u);
}

}  // namespace
}  // namespace hx
