#include "tests/support/tone_audio_delegate.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

namespace hx::test {

void ToneAudioDelegate::dispatchAsync(std::function<void()> work) {
  thread_.loop().post(std::move(work));
}

void ToneAudioDelegate::getPlayoutData(webrtc::PlayoutAudioBlock& block) {
  for (std::uint32_t i = 0; i < block.frameCount && 2 * i + 1 < block.data.size(); ++i) {
    const auto sample = static_cast<std::int16_t>(8000 * std::sin(phase_));
    phase_ += 2 * std::numbers::pi * frequency_ / kRate;
    std::memcpy(block.data.data() + 2 * i, &sample, 2);
  }
}

void ToneAudioDelegate::deliverRecordedData(const webrtc::RecordedAudioBlock& block) {
  std::lock_guard guard(mutex_);
  if (block.frameCount != 480 || block.data.size() != 960) ++oddBlocks_;
  for (std::size_t at = 0; at + 1 < block.data.size(); at += 2) {
    std::int16_t sample = 0;
    std::memcpy(&sample, block.data.data() + at, 2);
    recorded_.push_back(sample);
  }
  changed_.notify_all();
}

std::vector<std::int16_t> ToneAudioDelegate::recordedOnce(
    std::size_t samples, const std::function<bool(const std::vector<std::int16_t>&)>& done) {
  std::unique_lock lock(mutex_);
  std::vector<std::int16_t> tail;
  const bool held = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    if (recorded_.size() < samples) return false;
    tail.assign(recorded_.end() - static_cast<std::ptrdiff_t>(samples), recorded_.end());
    return done(tail);
  });
  if (!held) tail.clear();
  return tail;
}

std::vector<std::int16_t> ToneAudioDelegate::recorded() {
  std::lock_guard guard(mutex_);
  return recorded_;
}

int ToneAudioDelegate::oddBlocks() {
  std::lock_guard guard(mutex_);
  return oddBlocks_;
}

}  // namespace hx::test
