#include "host/capture/system_audio_device.h"

#include <cmath>

namespace hx {
namespace {

const audio::AudioFormat kDeviceFormat{SystemAudioDevice::kSampleRate, SystemAudioDevice::kChannels,
                                       audio::SampleFormat::signed16, true};

// Whether the buffers hold what the format and frame count promise: the
// copy into a PCM buffer fails otherwise.
bool holdsItsFrames(const audio::AudioSampleBuffer& samples) {
  const auto& format = *samples.format;
  if (format.channels < 1) return false;
  const bool interleaved = format.interleaved || format.channels == 1;
  const std::size_t expectedBuffers = interleaved ? 1 : static_cast<std::size_t>(format.channels);
  const std::size_t bytes = static_cast<std::size_t>(samples.frames) * format.bytesPerSample() *
                            (interleaved ? format.channels : 1);
  if (samples.buffers.size() != expectedBuffers) return false;
  for (const auto& buffer : samples.buffers) {
    if (buffer.size() < bytes) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<SystemAudioDevice> SystemAudioDevice::create() {
  struct Made : SystemAudioDevice {};
  return std::make_shared<Made>();
}

bool SystemAudioDevice::isInitialized() {
  std::lock_guard lock(lock_);
  return !delegate_.expired();
}

bool SystemAudioDevice::initializeWithDelegate(std::weak_ptr<AudioDeviceDelegate> delegate) {
  std::lock_guard lock(lock_);
  delegate_ = std::move(delegate);
  return true;
}

bool SystemAudioDevice::terminateDevice() {
  std::lock_guard lock(lock_);
  delegate_.reset();
  active_ = false;
  return true;
}

bool SystemAudioDevice::startRecording() {
  std::lock_guard lock(lock_);
  active_ = true;
  return true;
}

bool SystemAudioDevice::stopRecording() {
  std::lock_guard lock(lock_);
  active_ = false;
  return true;
}

bool SystemAudioDevice::isRecording() {
  std::lock_guard lock(lock_);
  return active_;
}

int SystemAudioDevice::queuedBlocks() {
  std::lock_guard lock(lock_);
  return queuedBlocks_;
}

int SystemAudioDevice::outputCapacityFrames(int frames, double inputRate) {
  return static_cast<int>(static_cast<double>(frames) * kSampleRate / inputRate) + 32;
}

void SystemAudioDevice::push(const audio::AudioSampleBuffer& samples) {
  {
    std::lock_guard lock(lock_);
    if (!active_) return;
  }
  if (!samples.format || samples.frames <= 0) return;
  if (!holdsItsFrames(samples)) return;
  const audio::AudioFormat& format = *samples.format;

  if (!inputFormat_ || *inputFormat_ != format) {
    converter_ = audio::AudioConverter::make(format, kDeviceFormat);
    inputFormat_ = format;
    pending_.clear();
  }
  if (!converter_) return;
  const int capacity = outputCapacityFrames(samples.frames, format.sampleRate);
  if (capacity <= 0) return;
  const std::size_t before = pending_.size();
  if (!converter_->convert(samples, capacity, pending_)) {
    pending_.resize(before);
    return;
  }

  if (pending_.size() > kBacklogLimitBytes) {
    pending_.clear();
    return;
  }

  std::size_t taken = 0;
  while (pending_.size() - taken >= kBlockBytes) {
    Bytes block(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                pending_.begin() + static_cast<std::ptrdiff_t>(taken + kBlockBytes));
    taken += kBlockBytes;
    const double position = sampleTime_;
    sampleTime_ += kBlockFrames;

    std::shared_ptr<AudioDeviceDelegate> delegate;
    {
      std::lock_guard lock(lock_);
      delegate = delegate_.lock();
      if (delegate) {
        if (queuedBlocks_ >= kMaxQueuedBlocks) continue;  // dropped; its position stays used
        ++queuedBlocks_;
      }
    }
    if (!delegate) break;
    delegate->dispatchAsync([weakSelf = weak_from_this(),
                             weakDelegate = std::weak_ptr<AudioDeviceDelegate>(delegate),
                             block = std::move(block), position]() mutable {
      if (auto self = weakSelf.lock())
        self->deliver(std::move(weakDelegate), std::move(block), position);
    });
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

void SystemAudioDevice::deliver(std::weak_ptr<AudioDeviceDelegate> weakDelegate, Bytes block,
                                double position) {
  bool active = false;
  {
    std::lock_guard lock(lock_);
    active = active_;
  }
  if (auto delegate = weakDelegate.lock(); delegate && active) {
    delegate->deliverRecordedData({0, position, 0, kBlockFrames, kChannels, block});
  }
  std::lock_guard lock(lock_);
  --queuedBlocks_;
}

}  // namespace hx
