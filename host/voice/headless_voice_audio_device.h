#pragma once

// The audio device of a voice bridge's WebRTC factory: no sound card, a
// 10 ms timer drives the engine. Each tick pulls 10 ms of the phone's voice
// out of the engine ("playout"), reduces it to the speech service's input
// rate and hands it over in 40 ms chunks (the uplink), then pushes 10 ms of
// the model's queued voice into the engine as if recorded (the downlink).
//
// Audio is 16-bit little-endian mono. The engine's side runs at 48 kHz, the
// uplink at 16 or 24 kHz, the downlink arrives at 24 kHz.
//
// Threads: the timer fires on a loop of the device's own (a test's loop
// when given), the tick's work runs on the engine's audio thread through the
// delegate, the bridge calls in from its loop. One mutex guards the state;
// it is never held while the engine or the uplink callback runs.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/base/bytes.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/loop_thread.h"
#include "platform/webrtc/audio_device.h"

namespace hx {

class HeadlessVoiceAudioDevice final
    : public webrtc::AudioDevice,
      public std::enable_shared_from_this<HeadlessVoiceAudioDevice> {
 public:
  static constexpr int kEngineRate = 48000;
  static constexpr int kTickFrames = 480;
  static constexpr std::size_t kTickBytes = kTickFrames * 2;
  // Delivered downlink bytes kept before the queue is compacted (0.4 s).
  static constexpr std::size_t kCompactAfterBytes = 38400;
  // Pending downlink audio beyond which new chunks are dropped (45 s).
  static constexpr std::size_t kDownlinkLimitBytes = 4320000;

  using UplinkCallback = std::function<void(Bytes)>;

  // `timerLoop`: where the 10 ms timer fires; none gives the device a
  // thread of its own ("halvix-voice-adm"). A given loop must outlive it.
  static std::shared_ptr<HeadlessVoiceAudioDevice> create(EventLoop* timerLoop = nullptr);
  ~HeadlessVoiceAudioDevice() override;

  double deviceInputSampleRate() const override { return kEngineRate; }
  double inputIOBufferDuration() const override { return 0.01; }
  int inputNumberOfChannels() const override { return 1; }
  double inputLatency() const override { return 0.01; }
  double deviceOutputSampleRate() const override { return kEngineRate; }
  double outputIOBufferDuration() const override { return 0.01; }
  int outputNumberOfChannels() const override { return 1; }
  double outputLatency() const override { return 0.01; }

  bool isInitialized() override;
  bool initializeWithDelegate(std::weak_ptr<webrtc::AudioDeviceDelegate> delegate) override;
  bool terminateDevice() override;
  bool isPlayoutInitialized() override { return true; }
  bool initializePlayout() override { return true; }
  bool startPlayout() override;
  // Drops a partly filled uplink chunk; the timer keeps running.
  bool stopPlayout() override;
  bool isPlaying() override;
  bool isRecordingInitialized() override { return true; }
  bool initializeRecording() override { return true; }
  bool startRecording() override;
  // Queued downlink audio stays queued.
  bool stopRecording() override;
  bool isRecording() override;

  // 16000 for exactly 16000, else 24000; drops the audio accumulated so far.
  void setUplinkSampleRate(int rate);
  int uplinkSampleRate();
  // Queues the model's 24 kHz speech for the phone, doubled to 48 kHz.
  void enqueueDownlinkPCM24k(ByteView pcm);
  void clearDownlink();
  // Receives each 40 ms uplink chunk on the engine's audio thread.
  void setOnUplinkPCM24k(UplinkCallback callback);
  UplinkCallback onUplinkPCM24k();

  // For tests: downlink bytes queued and not yet delivered, and the read
  // position in the queue.
  std::size_t pendingDownlinkBytes();
  std::size_t downlinkReadOffset();

 private:
  explicit HeadlessVoiceAudioDevice(EventLoop* timerLoop);
  void startTimerIfNeeded();
  void scheduleFire(std::uint64_t generation, MonotonicTime deadline);
  void fire(std::uint64_t generation, MonotonicTime deadline);
  void tick();

  std::unique_ptr<LoopThread> ownThread_;
  EventLoop& timerLoop_;

  std::mutex mutex_;
  std::weak_ptr<webrtc::AudioDeviceDelegate> delegate_;
  bool playing_ = false;
  bool recording_ = false;
  bool tickInFlight_ = false;
  bool timerRunning_ = false;
  std::uint64_t timerGeneration_ = 0;
  Timer timer_;
  int uplinkSampleRate_ = 24000;
  Bytes uplinkAccumulator_;
  Bytes downlinkPCM48k_;
  std::size_t downlinkReadOffset_ = 0;
  std::int16_t lastUpsampleSample_ = 0;
  UplinkCallback onUplinkPCM24k_;

  // Touched only by the tick's work, one tick at a time.
  std::array<std::uint8_t, kTickBytes> playoutScratch_{};
  std::array<std::uint8_t, kTickBytes> recordScratch_{};
  double playoutSampleTime_ = 0;
  double recordSampleTime_ = 0;
};

}  // namespace hx
