#pragma once

// Linear PCM audio as a producer hands it over: its format and the samples.

#include <optional>
#include <vector>

#include "core/base/bytes.h"

namespace hx::audio {

enum class SampleFormat { unsigned8, signed16, signed32, float32, float64 };

struct AudioFormat {
  double sampleRate = 0;
  int channels = 0;
  SampleFormat sampleFormat = SampleFormat::float32;
  // One buffer with the channels' samples side by side, or one buffer per
  // channel.
  bool interleaved = true;

  int bytesPerSample() const;
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// One push of audio: `frames` frames in `format`, in one buffer (interleaved)
// or one per channel.
struct AudioSampleBuffer {
  // Absent when the producer could not say what the bytes are.
  std::optional<AudioFormat> format;
  int frames = 0;
  std::vector<Bytes> buffers;
};

}  // namespace hx::audio
