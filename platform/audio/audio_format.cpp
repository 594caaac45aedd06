#include "platform/audio/audio_format.h"

namespace hx::audio {

int AudioFormat::bytesPerSample() const {
  switch (sampleFormat) {
    case SampleFormat::unsigned8:
      return 1;
    case SampleFormat::signed16:
      return 2;
    case SampleFormat::signed32:
    case SampleFormat::float32:
      return 4;
    case SampleFormat::float64:
      return 8;
  }
  return 0;
}

}  // namespace hx::audio
