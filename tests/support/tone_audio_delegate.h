#pragma once

// The engine's side of an audio device, for tests of devices themselves:
// plays a tone into the device's output and keeps what the device records,
// on a thread of its own as the engine's audio thread would.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/runtime/loop_thread.h"
#include "platform/webrtc/audio_device.h"

namespace hx::test {

class ToneAudioDelegate final : public webrtc::AudioDeviceDelegate {
 public:
  static constexpr int kRate = 48000;

  explicit ToneAudioDelegate(double frequency) : frequency_(frequency) {}

  void dispatchAsync(std::function<void()> work) override;
  void getPlayoutData(webrtc::PlayoutAudioBlock& block) override;
  void deliverRecordedData(const webrtc::RecordedAudioBlock& block) override;

  // The last `samples` recorded once `done` holds for them; empty when it
  // did not within 20 s.
  std::vector<std::int16_t> recordedOnce(
      std::size_t samples, const std::function<bool(const std::vector<std::int16_t>&)>& done);
  // Everything recorded so far.
  std::vector<std::int16_t> recorded();
  // Blocks whose size was not 10 ms of 48 kHz mono.
  int oddBlocks();

 private:
  LoopThread thread_{"tone-delegate"};
  const double frequency_;
  double phase_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int16_t> recorded_;
  int oddBlocks_ = 0;
};

}  // namespace hx::test
