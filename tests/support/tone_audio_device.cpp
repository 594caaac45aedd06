#include "tests/support/tone_audio_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

namespace hx::test {

std::shared_ptr<ToneAudioDevice> ToneAudioDevice::createEcho() {
  auto device = std::shared_ptr<ToneAudioDevice>(new ToneAudioDevice(0, true));
  device->thread_ = std::thread([raw = device.get()] { raw->run(); });
  return device;
}

std::shared_ptr<ToneAudioDevice> ToneAudioDevice::create(double frequency) {
  auto device = std::shared_ptr<ToneAudioDevice>(new ToneAudioDevice(frequency, false));
  // The thread ends in the destructor, so it may use the device plainly.
  device->thread_ = std::thread([raw = device.get()] { raw->run(); });
  return device;
}

ToneAudioDevice::~ToneAudioDevice() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ToneAudioDevice::run() {
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    std::shared_ptr<webrtc::AudioDeviceDelegate> delegate;
    {
      std::lock_guard guard(mutex_);
      if (inFlight_ || (!playing_ && !recording_)) continue;
      delegate = delegate_.lock();
      if (!delegate) continue;
      inFlight_ = true;
    }
    // The engine's thread may outlive the device: its work holds it weakly.
    delegate->dispatchAsync([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }
}

void ToneAudioDevice::tick() {
  std::shared_ptr<webrtc::AudioDeviceDelegate> delegate;
  bool playing = false;
  bool recording = false;
  std::vector<std::int16_t> once;
  {
    std::lock_guard guard(mutex_);
    delegate = delegate_.lock();
    playing = playing_;
    recording = recording_;
    const std::size_t take = recording ? std::min<std::size_t>(once_.size(), kFrames) : 0;
    once.assign(once_.begin(), once_.begin() + static_cast<std::ptrdiff_t>(take));
    once_.erase(once_.begin(), once_.begin() + static_cast<std::ptrdiff_t>(take));
  }
  std::vector<std::int16_t> played;
  if (delegate && playing) {
    std::vector<std::uint8_t> buffer(kFrames * 2);
    webrtc::PlayoutAudioBlock block{0, playoutTime_, 0, kFrames, 1, buffer};
    playoutTime_ += kFrames;
    delegate->getPlayoutData(block);
    std::vector<std::int16_t> samples(kFrames);
    std::memcpy(samples.data(), buffer.data(), buffer.size());
    if (echo_) played = samples;
    std::lock_guard guard(mutex_);
    heard_.insert(heard_.end(), samples.begin(), samples.end());
  }
  if (delegate && recording) {
    std::vector<std::int16_t> samples(kFrames);
    for (int i = 0; i < kFrames; ++i) {
      if (echo_) {
        samples[i] = static_cast<std::size_t>(i) < played.size() ? played[i] : 0;
      } else if (static_cast<std::size_t>(i) < once.size()) {
        samples[i] = once[i];
      } else {
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(phase_));
      }
      phase_ += 2 * std::numbers::pi * frequency_ / kRate;
    }
    webrtc::RecordedAudioBlock block{
        0, recordTime_,
        0, kFrames,
        1, ByteView(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2)};
    recordTime_ += kFrames;
    delegate->deliverRecordedData(block);
  }
  std::lock_guard guard(mutex_);
  inFlight_ = false;
}

bool ToneAudioDevice::isInitialized() {
  std::lock_guard guard(mutex_);
  return !delegate_.expired();
}

bool ToneAudioDevice::initializeWithDelegate(std::weak_ptr<webrtc::AudioDeviceDelegate> delegate) {
  std::lock_guard guard(mutex_);
  delegate_ = std::move(delegate);
  return true;
}

bool ToneAudioDevice::terminateDevice() {
  std::lock_guard guard(mutex_);
  delegate_.reset();
  playing_ = recording_ = false;
  return true;
}

bool ToneAudioDevice::startPlayout() {
  std::lock_guard guard(mutex_);
  playing_ = true;
  return true;
}

bool ToneAudioDevice::stopPlayout() {
  std::lock_guard guard(mutex_);
  playing_ = false;
  return true;
}

bool ToneAudioDevice::isPlaying() {
  std::lock_guard guard(mutex_);
  return playing_;
}

bool ToneAudioDevice::startRecording() {
  std::lock_guard guard(mutex_);
  recording_ = true;
  return true;
}

bool ToneAudioDevice::stopRecording() {
  std::lock_guard guard(mutex_);
  recording_ = false;
  return true;
}

bool ToneAudioDevice::isRecording() {
  std::lock_guard guard(mutex_);
  return recording_;
}

std::vector<std::int16_t> ToneAudioDevice::heard() {
  std::lock_guard guard(mutex_);
  return heard_;
}

void ToneAudioDevice::recordOnce(std::vector<std::int16_t> samples) {
  std::lock_guard guard(mutex_);
  once_ = std::move(samples);
}

namespace {

// Where the samples rise through zero, in samples from the first one,
// placed between the two samples by their values.
std::vector<double> risingCrossings(std::span<const std::int16_t> samples) {
  std::vector<double> crossings;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      crossings.push_back(static_cast<double>(i - 1) +
                          static_cast<double>(-samples[i - 1]) / (samples[i] - samples[i - 1]));
    }
  }
  return crossings;
}

}  // namespace

double toneFrequency(std::span<const std::int16_t> samples, int rate) {
  const std::vector<double> crossings = risingCrossings(samples);
  if (crossings.size() < 2 || crossings.back() <= crossings.front()) return 0;
  return static_cast<double>(crossings.size() - 1) * rate / (crossings.back() - crossings.front());
}

bool isSteadyTone(std::span<const std::int16_t> samples) {
  const std::vector<double> crossings = risingCrossings(samples);
  if (crossings.size() < 3) return false;
  std::vector<double> periods;
  // The stretches before the first crossing and after the last count too: a
  // gap at either end is no shorter than a period.
  periods.push_back(crossings.front());
  for (std::size_t i = 1; i < crossings.size(); ++i)
    periods.push_back(crossings[i] - crossings[i - 1]);
  periods.push_back(static_cast<double>(samples.size() - 1) - crossings.back());
  std::vector<double> sorted(periods.begin() + 1, periods.end() - 1);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const double period = sorted[sorted.size() / 2];
  const auto even = [period](double p) { return std::abs(p - period) <= period / 20; };
  return std::all_of(periods.begin() + 1, periods.end() - 1, even) &&
         periods.front() <= period * 1.05 && periods.back() <= period * 1.05;
}

double toneShare(std::span<const std::int16_t> samples, int rate, double frequency) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double previous = 0;
  double earlier = 0;
  double total = 0;
  for (const std::int16_t sample : samples) {
    const double current = sample + coefficient * previous - earlier;
    earlier = previous;
    previous = current;
    total += static_cast<double>(sample) * sample;
  }
  if (total == 0) return 0;
  const double power = previous * previous + earlier * earlier - coefficient * previous * earlier;
  return power / (static_cast<double>(samples.size()) * total / 2);
}

}  // namespace hx::test
