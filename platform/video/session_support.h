#pragma once

// What the compression sessions share beside their libraries: the
// properties every session keeps the same way, the opening of a session for
// a picture size, a bit rate as the libraries count it, samples of NAL units,
// and pictures brought to the planes the libraries read at the session's
// size.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "platform/video/compression_session.h"
#include "platform/video/key_frame_schedule.h"

namespace hx::video {

// The properties each session answers alike: real time, no frame
// reordering, the key-frame schedule, the expected frame rate, the average
// bit rate and the frame delay count.
struct SessionProperties {
  // realTime, allowFrameReordering (false only), the key-frame intervals,
  // expectedFrameRate, averageBitRate and maxFrameDelayCount;
  // propertyNotSupported for any other.
  Status apply(Property property, const PropertyValue& value);
  // Their values (false for allowFrameReordering and
  // usingHardwareAcceleratedVideoEncoder); absent for any other.
  std::optional<PropertyValue> copy(Property property) const;

  bool realTime = false;
  KeyFrameSchedule keyFrames;
  std::int64_t expectedFrameRate = 0;  // 0: unknown
  std::int64_t maxFrameDelayCount = 0;
  std::int64_t bitRate = 1000000;
  // Set by a bit-rate or frame-rate change; the session applies it before
  // the next picture and clears it.
  bool rateChanged = false;
};

// A session whose properties are set and read under its lock; a list is set
// in turn, and the first refusal stops it and is answered.
class PropertySession : public CompressionSession {
 public:
  Status setProperty(Property property, const PropertyValue& value) final;
  Status setProperties(const std::vector<std::pair<Property, PropertyValue>>& values) final;
  std::optional<PropertyValue> copyProperty(Property property) const final;

 protected:
  // Called with mutex_ held.
  virtual Status apply(Property property, const PropertyValue& value) = 0;
  virtual std::optional<PropertyValue> copy(Property property) const = 0;

  // Guards the properties and the state the session keeps beside them.
  mutable std::mutex mutex_;
};

// Makes a `Session` for a picture size and an output; parameterError for an
// empty size or no output.
template <class Session>
Status makeSession(const SessionInit& init, OutputCallback output,
                   std::unique_ptr<CompressionSession>& session) {
  if (init.width <= 0 || init.height <= 0 || !output) return parameterError;
  session = std::make_unique<Session>(init, std::move(output));
  return statusOK;
}

// Bits per second in whole kilobits, as the libraries take a rate: rounded,
// at least 1.
int kilobitsPerSecond(std::int64_t bitsPerSecond);

// Appends a NAL unit to a sample, behind its 4-byte length.
void appendLengthPrefixed(Bytes& sample, ByteView unit);

// Appends a unit of the encoder's to `sample` as `repeats` lets it out
// (hevc_repeat_pictures.h, h264_repeat_pictures.h). False when its picture
// cannot follow the repeats sent: they are given up, and the stream has to
// start over at a key frame.
template <class Repeats>
bool appendAfterRepeats(std::optional<Repeats>& repeats, ByteView unit, Bytes& sample) {
  if (!repeats) {
    appendLengthPrefixed(sample, unit);
    return true;
  }
  const std::optional<Bytes> placed = repeats->pass(unit);
  if (!placed) {
    repeats.reset();
    return false;
  }
  appendLengthPrefixed(sample, *placed);
  return true;
}

// A picture as the libraries read it: NV12 (two planes) or I420 (three).
struct PlanarPicture {
  bool nv12 = true;
  int width = 0;
  int height = 0;
  const std::uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int stride[3] = {0, 0, 0};
};

// Brings pictures to a session's size: NV12 and I420 of that size are read
// where they are; other sizes are scaled into scratch memory in their own
// format, and BGRA becomes NV12. The planes live until the next picture.
class PlanarPictures {
 public:
  PlanarPictures(int width, int height) : width_(width), height_(height) {}

  // False for a picture with too few planes or one libyuv cannot convert.
  bool prepare(const PixelBuffer& picture, PlanarPicture& planes);

 private:
  const int width_;
  const int height_;
  Bytes scratch_;
  Bytes converted_;
};

}  // namespace hx::video
