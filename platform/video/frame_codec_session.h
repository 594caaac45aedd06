#pragma once

// What the VP9 and AV1 sessions share: both libraries take one picture in
// and hand one compressed frame out of the same call (no look-ahead), apply
// a new bit rate to a running encoder, and read NV12 or I420 planes. The
// session here keeps the properties, the key-frame schedule, the order of
// output and the pixel-format work; each codec's .cpp file opens and drives
// its library.
//
// Output of these sessions: the codec's frame as the library writes it (a
// VP9 frame; an AV1 temporal unit of OBUs with their size fields), with no
// parameter sets beside it (the AV1 sequence header travels in every key
// frame).

#include <cstdint>
#include <mutex>

#include "core/base/bytes.h"
#include "platform/video/compression_session.h"
#include "platform/video/session_support.h"

namespace hx::video {

class FrameCodecSession : public PropertySession {
 public:
  // `readsNV12`: whether the library reads NV12 as it is; otherwise every
  // picture reaches it as I420.
  FrameCodecSession(const SessionInit& init, OutputCallback output, bool readsNV12);

  Status prepareToEncodeFrames() final;
  Status encodeFrame(std::shared_ptr<const PixelBuffer> picture, std::int64_t presentationTimeNs,
                     Seconds duration, const FrameProperties& properties,
                     FrameReference frame) final;
  Status completeFrames() final;
  void invalidate() final;

 protected:
  struct Rates {
    std::int64_t bitsPerSecond = 0;
    int framesPerSecond = 0;
  };
  // One compressed frame; empty when the library dropped the picture.
  struct Compressed {
    ByteView data;
    bool key = false;
  };

  const SessionInit& init() const { return init_; }

  // The library's side, called with the encoding lock held. Subclasses call
  // closeEncoder() from their destructor.
  virtual bool openEncoder(const Rates& rates) = 0;
  virtual bool changeRates(const Rates& rates) = 0;
  // Times in microseconds; the result lives until the next call.
  virtual Status encodePicture(const PlanarPicture& picture, std::int64_t ptsUs,
                               std::int64_t durationUs, bool key, Compressed& out) = 0;
  virtual void closeEncoder() = 0;

 private:
  Status apply(Property property, const PropertyValue& value) final;
  std::optional<PropertyValue> copy(Property property) const final;
  Status open();
  Rates rates() const;
  bool toI420(PlanarPicture& planes);

  const SessionInit init_;
  const OutputCallback output_;
  const bool readsNV12_;
  // Serialises encoding, completion and invalidation, output included; the
  // library's encoder and the scratch memory belong to its holder.
  std::mutex encodeMutex_;
  bool invalid_ = false;
  bool open_ = false;
  SessionProperties properties_;
  std::int64_t lastPtsUs_ = -1;
  FormatDescription format_;
  PlanarPictures pictures_;
  Bytes planar_;
};

}  // namespace hx::video
