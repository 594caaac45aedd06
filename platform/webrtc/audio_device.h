#pragma once

// The audio device a peer-connection factory plays and records through.
// The engine never opens a sound card: a factory made with a device sends
// what the device records on every audio track and gives the device what
// the peers send to play. The device drives the pace: it asks for playout
// audio and hands over recorded audio, 10 ms at a time, on the engine's
// audio thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/base/bytes.h"

namespace hx::webrtc {

// One block of recorded audio as the engine receives it: 16-bit signed
// little-endian samples, interleaved when there is more than one channel.
struct RecordedAudioBlock {
  std::uint32_t actionFlags = 0;
  // Position of the block's first frame; the only valid field of its
  // timestamp.
  double sampleTime = 0;
  std::uint32_t busNumber = 0;
  std::uint32_t frameCount = 0;
  std::uint32_t channels = 0;
  ByteView data;
};

// A buffer the engine fills with audio to play: `frameCount` frames of
// 16-bit samples, `channels` interleaved.
struct PlayoutAudioBlock {
  std::uint32_t actionFlags = 0;
  double sampleTime = 0;
  std::uint32_t busNumber = 0;
  std::uint32_t frameCount = 0;
  std::uint32_t channels = 0;
  std::span<std::uint8_t> data;
};

// What the engine gives an audio device: its audio thread for the device's
// work, the audio to play and the call that takes recorded audio.
class AudioDeviceDelegate {
 public:
  virtual ~AudioDeviceDelegate() = default;
  // Runs `work` on the delegate's queue, after the work queued before it.
  virtual void dispatchAsync(std::function<void()> work) = 0;
  // Fills the block with what the peers sent, oldest first; silence where
  // nothing waits. The engine's audio is 48 kHz mono.
  virtual void getPlayoutData(PlayoutAudioBlock& block) = 0;
  virtual void deliverRecordedData(const RecordedAudioBlock& block) = 0;
};

// The device itself, as the engine drives it. Every member may be called
// from any thread.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;

  virtual double deviceInputSampleRate() const = 0;
  virtual double inputIOBufferDuration() const = 0;
  virtual int inputNumberOfChannels() const = 0;
  virtual double inputLatency() const = 0;
  virtual double deviceOutputSampleRate() const = 0;
  virtual double outputIOBufferDuration() const = 0;
  virtual int outputNumberOfChannels() const = 0;
  virtual double outputLatency() const = 0;

  virtual bool isInitialized() = 0;
  virtual bool initializeWithDelegate(std::weak_ptr<AudioDeviceDelegate> delegate) = 0;
  virtual bool terminateDevice() = 0;
  virtual bool isPlayoutInitialized() = 0;
  virtual bool initializePlayout() = 0;
  virtual bool startPlayout() = 0;
  virtual bool stopPlayout() = 0;
  virtual bool isPlaying() = 0;
  virtual bool isRecordingInitialized() = 0;
  virtual bool initializeRecording() = 0;
  virtual bool startRecording() = 0;
  virtual bool stopRecording() = 0;
  virtual bool isRecording() = 0;
};

}  // namespace hx::webrtc
