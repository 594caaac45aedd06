#pragma once

#include <memory>
#include <optional>

#include "platform/audio/audio_format.h"

namespace hx::audio {

// Converts audio from one format to another: sample type, channel count
// (mixing down or spreading out) and sample rate. A resampler keeps what it
// cannot hand out yet and gives it with a later call.
class AudioConverter {
 public:
  // Null when the two formats cannot be converted (no channels, a rate of
  // zero, more channels than a layout knows).
  static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);

  virtual ~AudioConverter() = default;

  // Converts `input` (in the source format, holding `input.frames` frames)
  // and appends at most `capacityFrames` frames in the target format to
  // `output` (interleaved targets only). Returns the frames written, or
  // nothing when the conversion failed.
  virtual std::optional<int> convert(const AudioSampleBuffer& input, int capacityFrames,
                                     Bytes& output) = 0;
};

}  // namespace hx::audio
