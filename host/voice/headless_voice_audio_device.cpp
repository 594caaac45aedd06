#include "host/voice/headless_voice_audio_device.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace hx {
namespace {

constexpr Seconds kTickInterval{0.01};

std::int16_t sampleAt(const std::uint8_t* bytes) {
  std::int16_t sample = 0;
  std::memcpy(&sample, bytes, 2);
  return sample;
}

void appendSample(Bytes& out, std::int16_t sample) {
  std::uint8_t bytes[2];
  std::memcpy(bytes, &sample, 2);
  out.insert(out.end(), bytes, bytes + 2);
}

}  // namespace

std::shared_ptr<HeadlessVoiceAudioDevice> HeadlessVoiceAudioDevice::create(EventLoop* timerLoop) {
  return std::shared_ptr<HeadlessVoiceAudioDevice>(new HeadlessVoiceAudioDevice(timerLoop));
}

HeadlessVoiceAudioDevice::HeadlessVoiceAudioDevice(EventLoop* timerLoop)
    : ownThread_(timerLoop == nullptr ? std::make_unique<LoopThread>("halvix-voice-adm")
                                      : nullptr),
      timerLoop_(timerLoop != nullptr ? *timerLoop : ownThread_->loop()) {}

HeadlessVoiceAudioDevice::~HeadlessVoiceAudioDevice() {
  timer_.cancel();
  // The timer's fire holds the device while it runs: when that was the
  // last hold, its thread cannot join itself and is ended from another.
  if (ownThread_ && timerLoop_.isCurrent()) {
    std::thread([thread = std::move(ownThread_)]() mutable { thread.reset(); }).detach();
  }
}

bool HeadlessVoiceAudioDevice::isInitialized() {
  std::lock_guard guard(mutex_);
  return !delegate_.expired();
}

bool HeadlessVoiceAudioDevice::initializeWithDelegate(
    std::weak_ptr<webrtc::AudioDeviceDelegate> delegate) {
  {
    std::lock_guard guard(mutex_);
    delegate_ = std::move(delegate);
  }
  startTimerIfNeeded();
  return true;
}

bool HeadlessVoiceAudioDevice::terminateDevice() {
  Timer timer;
  {
    std::lock_guard guard(mutex_);
    timer = std::move(timer_);
    timerRunning_ = false;
    ++timerGeneration_;
  }
  timer.cancel();
  std::lock_guard guard(mutex_);
  delegate_.reset();
  playing_ = recording_ = tickInFlight_ = false;
  uplinkAccumulator_.clear();
  downlinkPCM48k_.clear();
  downlinkReadOffset_ = 0;
  lastUpsampleSample_ = 0;
  return true;
}

bool HeadlessVoiceAudioDevice::startPlayout() {
  {
    std::lock_guard guard(mutex_);
    playing_ = true;
  }
  startTimerIfNeeded();
  return true;
}

bool HeadlessVoiceAudioDevice::stopPlayout() {
  std::lock_guard guard(mutex_);
  playing_ = false;
  uplinkAccumulator_.clear();
  return true;
}

bool HeadlessVoiceAudioDevice::isPlaying() {
  std::lock_guard guard(mutex_);
  return playing_;
}

bool HeadlessVoiceAudioDevice::startRecording() {
  {
    std::lock_guard guard(mutex_);
    recording_ = true;
  }
  startTimerIfNeeded();
  return true;
}

bool HeadlessVoiceAudioDevice::stopRecording() {
  std::lock_guard guard(mutex_);
  recording_ = false;
  return true;
}

bool HeadlessVoiceAudioDevice::isRecording() {
  std::lock_guard guard(mutex_);
  return recording_;
}

void HeadlessVoiceAudioDevice::setUplinkSampleRate(int rate) {
  std::lock_guard guard(mutex_);
  uplinkSampleRate_ = rate == 16000 ? 16000 : 24000;
  uplinkAccumulator_.clear();
}

int HeadlessVoiceAudioDevice::uplinkSampleRate() {
  std::lock_guard guard(mutex_);
  return uplinkSampleRate_;
}

void HeadlessVoiceAudioDevice::enqueueDownlinkPCM24k(ByteView pcm) {
  if (pcm.size() < 2) return;
  const std::size_t samples = pcm.size() / 2;
  std::lock_guard guard(mutex_);
  std::vector<std::int16_t> doubled(samples * 2);
  std::int16_t previous = lastUpsampleSample_;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::int16_t sample = sampleAt(pcm.data() + 2 * i);
    doubled[2 * i] = static_cast<std::int16_t>((std::int32_t{previous} + sample) / 2);
    doubled[2 * i + 1] = sample;
    previous = sample;
  }
  lastUpsampleSample_ = previous;
  if (downlinkReadOffset_ >= kCompactAfterBytes) {
    downlinkPCM48k_.erase(downlinkPCM48k_.begin(),
                          downlinkPCM48k_.begin() + static_cast<std::ptrdiff_t>(downlinkReadOffset_));
    downlinkReadOffset_ = 0;
  }
  if (downlinkPCM48k_.size() - downlinkReadOffset_ < kDownlinkLimitBytes) {
    const std::size_t at = downlinkPCM48k_.size();
    downlinkPCM48k_.resize(at + doubled.size() * 2);
    std::memcpy(downlinkPCM48k_.data() + at, doubled.data(), doubled.size() * 2);
  }
}

void HeadlessVoiceAudioDevice::clearDownlink() {
  std::lock_guard guard(mutex_);
  downlinkPCM48k_.clear();
  downlinkReadOffset_ = 0;
  lastUpsampleSample_ = 0;
}

void HeadlessVoiceAudioDevice::setOnUplinkPCM24k(UplinkCallback callback) {
  std::lock_guard guard(mutex_);
  onUplinkPCM24k_ = std::move(callback);
}

HeadlessVoiceAudioDevice::UplinkCallback HeadlessVoiceAudioDevice::onUplinkPCM24k() {
  std::lock_guard guard(mutex_);
  return onUplinkPCM24k_;
}

std::size_t HeadlessVoiceAudioDevice::pendingDownlinkBytes() {
  std::lock_guard guard(mutex_);
  return downlinkPCM48k_.size() - downlinkReadOffset_;
}

std::size_t HeadlessVoiceAudioDevice::downlinkReadOffset() {
  std::lock_guard guard(mutex_);
  return downlinkReadOffset_;
}

void HeadlessVoiceAudioDevice::startTimerIfNeeded() {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(mutex_);
    if (timerRunning_) return;
    timerRunning_ = true;
    generation = ++timerGeneration_;
  }
  scheduleFire(generation, timerLoop_.now() + std::chrono::duration_cast<MonotonicTime::duration>(
                                                  kTickInterval));
}

void HeadlessVoiceAudioDevice::scheduleFire(std::uint64_t generation, MonotonicTime deadline) {
  Timer timer = timerLoop_.runAt(
      deadline, [weak = weak_from_this(), generation, deadline] {
        if (auto self = weak.lock()) self->fire(generation, deadline);
      });
  std::lock_guard guard(mutex_);
  if (generation == timerGeneration_) {
    timer_ = std::move(timer);
  } else {
    timer.cancel();
  }
}

// On the timer's loop. The next fire keeps to the 10 ms grid; fires the loop
// was too late for are not made up.
void HeadlessVoiceAudioDevice::fire(std::uint64_t generation, MonotonicTime deadline) {
  const auto interval = std::chrono::duration_cast<MonotonicTime::duration>(kTickInterval);
  MonotonicTime next = deadline + interval;
  const MonotonicTime now = timerLoop_.now();
  if (next <= now) next += ((now - next) / interval + 1) * interval;
  std::shared_ptr<webrtc::AudioDeviceDelegate> delegate;
  {
    std::lock_guard guard(mutex_);
    if (generation != timerGeneration_) return;
    if (!tickInFlight_ && (playing_ || recording_)) delegate = delegate_.lock();
    if (delegate) tickInFlight_ = true;
  }
  scheduleFire(generation, next);
  if (!delegate) return;
  delegate->dispatchAsync([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

// On the engine's audio thread.
void HeadlessVoiceAudioDevice::tick() {
  std::shared_ptr<webrtc::AudioDeviceDelegate> delegate;
  bool playing = false;
  bool recording = false;
  int rate = 24000;
  UplinkCallback uplink;
  {
    std::lock_guard guard(mutex_);
    delegate = delegate_.lock();
    if (!delegate) {
      tickInFlight_ = false;
      return;
    }
    playing = playing_;
    recording = recording_;
    rate = uplinkSampleRate_;
    uplink = onUplinkPCM24k_;
  }

  if (playing) {
    playoutScratch_.fill(0);
    webrtc::PlayoutAudioBlock block{0, playoutSampleTime_, 0, kTickFrames, 1, playoutScratch_};
    playoutSampleTime_ += kTickFrames;
    delegate->getPlayoutData(block);
    const int group = rate == 16000 ? 3 : 2;
    const std::size_t chunkBytes = rate == 16000 ? 1280 : 1920;
    Bytes reduced;
    reduced.reserve(kTickBytes / static_cast<std::size_t>(group));
    for (int i = 0; i + group <= kTickFrames; i += group) {
      std::int32_t sum = 0;
      for (int j = 0; j < group; ++j) sum += sampleAt(playoutScratch_.data() + 2 * (i + j));
      appendSample(reduced, static_cast<std::int16_t>(sum / group));
    }
    Bytes chunk;
    {
      std::lock_guard guard(mutex_);
      uplinkAccumulator_.insert(uplinkAccumulator_.end(), reduced.begin(), reduced.end());
      if (uplinkAccumulator_.size() >= chunkBytes) {
        chunk.swap(uplinkAccumulator_);
        uplinkAccumulator_.reserve(chunkBytes);
      }
    }
    if (!chunk.empty() && uplink) uplink(std::move(chunk));
  }

  if (recording) {
    const double sampleTime = recordSampleTime_;
    recordSampleTime_ += kTickFrames;
    std::size_t n = 0;
    {
      std::lock_guard guard(mutex_);
      const std::size_t pending = downlinkPCM48k_.size() - downlinkReadOffset_;
      n = std::min(pending, kTickBytes);
      if (n > 0) std::memcpy(recordScratch_.data(), downlinkPCM48k_.data() + downlinkReadOffset_, n);
      downlinkReadOffset_ += n;
      if (downlinkReadOffset_ >= downlinkPCM48k_.size()) {
        downlinkPCM48k_.clear();
        downlinkReadOffset_ = 0;
      }
    }
    std::fill(recordScratch_.begin() + static_cast<std::ptrdiff_t>(n), recordScratch_.end(), 0);
    delegate->deliverRecordedData(
        {0, sampleTime, 0, kTickFrames, 1, ByteView(recordScratch_.data(), recordScratch_.size())});
  }

  std::lock_guard guard(mutex_);
  tickInFlight_ = false;
}

}  // namespace hx
