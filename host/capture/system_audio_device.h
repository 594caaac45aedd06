#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/base/bytes.h"
#include "platform/audio/audio_converter.h"
#include "platform/audio/audio_format.h"
#include "platform/webrtc/audio_device.h"

namespace hx {

// The engine's side of an audio device (platform/webrtc/audio_device.h).
using webrtc::AudioDeviceDelegate;
using webrtc::RecordedAudioBlock;

// An audio device for WebRTC with no hardware behind it: it never plays,
// and what it records is system audio pushed into it, converted to 48 kHz
// 16-bit interleaved stereo and handed over in blocks of exactly 10 ms.
// At most 200 ms wait to be cut into blocks and at most 20 blocks wait on
// the delegate's queue; beyond that audio is dropped, so a stalled consumer
// costs bounded memory and latency.
//
// Threads: push from one thread at a time (a capture's audio queue); the
// device members from any thread.
class SystemAudioDevice : public std::enable_shared_from_this<SystemAudioDevice> {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kBytesPerFrame = 4;
  static constexpr int kBlockFrames = 480;
  static constexpr std::size_t kBlockBytes = kBlockFrames * kBytesPerFrame;
  static constexpr std::size_t kBacklogLimitBytes = 38400;
  static constexpr int kMaxQueuedBlocks = 20;

  static std::shared_ptr<SystemAudioDevice> create();

  // The audio-device interface.
  double deviceInputSampleRate() const { return kSampleRate; }
  double inputIOBufferDuration() const { return 0.01; }
  int inputNumberOfChannels() const { return kChannels; }
  double inputLatency() const { return 0.01; }
  double deviceOutputSampleRate() const { return kSampleRate; }
  double outputIOBufferDuration() const { return 0.01; }
  int outputNumberOfChannels() const { return kChannels; }
  double outputLatency() const { return 0; }

  bool isInitialized();
  bool initializeWithDelegate(std::weak_ptr<AudioDeviceDelegate> delegate);
  bool terminateDevice();
  bool isPlayoutInitialized() const { return true; }
  bool initializePlayout() { return true; }
  bool startPlayout() { return true; }
  bool stopPlayout() { return true; }
  bool isPlaying() const { return false; }
  bool isRecordingInitialized() const { return true; }
  bool initializeRecording() { return true; }
  bool startRecording();
  bool stopRecording();
  bool isRecording();

  // Takes system audio in any linear PCM format; does nothing while not
  // recording. Audio that cannot be read or converted is dropped.
  void push(const audio::AudioSampleBuffer& samples);

  // Room the conversion of `frames` frames at `inputRate` gets: the frames
  // at 48 kHz plus 32 for the resampler's slack.
  static int outputCapacityFrames(int frames, double inputRate);

  // For tests: converted audio not yet cut into blocks, and the position of
  // the next block.
  std::size_t pendingBytes() const { return pending_.size(); }
  double sampleTime() const { return sampleTime_; }
  int queuedBlocks();

 protected:
  SystemAudioDevice() = default;

 private:
  void deliver(std::weak_ptr<AudioDeviceDelegate> delegate, Bytes block, double position);

  std::mutex lock_;
  std::weak_ptr<AudioDeviceDelegate> delegate_;
  bool active_ = false;
  int queuedBlocks_ = 0;

  // Touched only by push.
  std::unique_ptr<audio::AudioConverter> converter_;
  std::optional<audio::AudioFormat> inputFormat_;
  Bytes pending_;
  double sampleTime_ = 0;
};

}  // namespace hx
