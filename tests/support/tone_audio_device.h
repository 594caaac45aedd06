#pragma once

// An audio device for engine tests with real peers: a thread of its own
// ticks every 10 ms, records a sine tone into the engine and keeps what the
// engine plays. Like a sound card it runs in real time; a tick the engine
// has not finished is skipped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/webrtc/audio_device.h"

namespace hx::test {

class ToneAudioDevice final : public webrtc::AudioDevice,
                              public std::enable_shared_from_this<ToneAudioDevice> {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kFrames = 480;

  // A tone of `frequency` Hz (0: silence) at a quarter of full scale.
  static std::shared_ptr<ToneAudioDevice> create(double frequency);
  // Records, each tick, what it played in that tick: an echo of the far end.
  static std::shared_ptr<ToneAudioDevice> createEcho();
  ~ToneAudioDevice() override;

  double deviceInputSampleRate() const override { return kRate; }
  double inputIOBufferDuration() const override { return 0.01; }
  int inputNumberOfChannels() const override { return 1; }
  double inputLatency() const override { return 0.01; }
  double deviceOutputSampleRate() const override { return kRate; }
  double outputIOBufferDuration() const override { return 0.01; }
  int outputNumberOfChannels() const override { return 1; }
  double outputLatency() const override { return 0.01; }

  bool isInitialized() override;
  bool initializeWithDelegate(std::weak_ptr<webrtc::AudioDeviceDelegate> delegate) override;
  bool terminateDevice() override;
  bool isPlayoutInitialized() override { return true; }
  bool initializePlayout() override { return true; }
  bool startPlayout() override;
  bool stopPlayout() override;
  bool isPlaying() override;
  bool isRecordingInitialized() override { return true; }
  bool initializeRecording() override { return true; }
  bool startRecording() override;
  bool stopRecording() override;
  bool isRecording() override;

  // Everything played so far, 48 kHz mono.
  std::vector<std::int16_t> heard();
  // Replaces what is recorded from the next tick on: these samples once,
  // then the tone again (a burst for round-trip timing).
  void recordOnce(std::vector<std::int16_t> samples);

 private:
  ToneAudioDevice(double frequency, bool echo) : frequency_(frequency), echo_(echo) {}
  void run();
  void tick();

  const double frequency_;
  const bool echo_;
  std::mutex mutex_;
  std::weak_ptr<webrtc::AudioDeviceDelegate> delegate_;
  bool playing_ = false;
  bool recording_ = false;
  bool inFlight_ = false;
  std::vector<std::int16_t> heard_;
  std::vector<std::int16_t> once_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  // Touched only by the tick's work.
  double phase_ = 0;
  double playoutTime_ = 0;
  double recordTime_ = 0;
};

// The frequency of a steady tone, from its rising zero crossings; 0 when
// fewer than two are found.
double toneFrequency(std::span<const std::int16_t> samples, int rate);

// The share of the samples' power at `frequency` Hz (Goertzel): about 1 for
// a pure tone of that frequency, about a half for one of two equal tones,
// near 0 when it is absent.
double toneShare(std::span<const std::int16_t> samples, int rate, double frequency);

// Whether the samples are one unbroken tone: rising zero crossings evenly
// spaced from the first sample to the last (a twentieth of a period either
// way). A stretch of silence or concealment, or a jump where samples were
// dropped, breaks the spacing and with it a measure of the frequency.
bool isSteadyTone(std::span<const std::int16_t> samples);

}  // namespace hx::test
