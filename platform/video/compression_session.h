#pragma once

// The host's video encoder behind the narrow interface a hardware encoder is
// driven through: a session made for one codec and picture size, tuned by
// properties that answer a status each, fed one picture at a time, and
// handing each encoded picture to an output callback as a sample of
// length-prefixed NAL units with its parameter sets beside it.
//
// Statuses are 0 for success and a negative code otherwise; a refused
// property leaves the session as it was.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "platform/video/pixel_buffer.h"

namespace hx::video {

using Status = std::int32_t;
inline constexpr Status statusOK = 0;
inline constexpr Status propertyNotSupported = -12900;
inline constexpr Status parameterError = -12902;
inline constexpr Status invalidSession = -12903;
inline constexpr Status encoderNotFound = -12908;
inline constexpr Status encoderMalfunction = -12912;

enum class Codec { hevc, h264, vp9, av1 };

enum class Property {
  realTime,                     // Boolean
  allowFrameReordering,         // Boolean; only false is supported
  profileLevel,                 // text, e.g. profileHEVCMainAutoLevel; before the first picture
  maxKeyFrameInterval,          // integer, frames; 0: no limit
  maxKeyFrameIntervalDuration,  // number, seconds; 0: no limit
  expectedFrameRate,            // integer, frames per second; 0: unknown
  averageBitRate,               // integer, bits per second
  maxFrameDelayCount,           // integer, frames
  minAllowedFrameQP,            // integer, 0...51
  dataRateLimits,               // [bytes, seconds, ...] pairs; empty lifts the limit
  usingHardwareAcceleratedVideoEncoder,  // Boolean, read only
};

using PropertyValue = std::variant<bool, std::int64_t, double, std::string, std::vector<double>>;

inline constexpr const char* profileHEVCMainAutoLevel = "HEVC_Main_AutoLevel";
// H.264 at level 5.2: High without B-frames (the default), and Baseline
// without the tools Main lacks.
inline constexpr const char* profileH264ConstrainedHigh52 = "H264_ConstrainedHigh_5_2";
inline constexpr const char* profileH264ConstrainedBaseline52 = "H264_ConstrainedBaseline_5_2";

struct EncoderSpecification {
  bool requireHardwareAcceleratedVideoEncoder = false;
  bool enableLowLatencyRateControl = false;
};

struct SessionInit {
  Codec codec = Codec::hevc;
  int width = 0;
  int height = 0;
  EncoderSpecification specification;
  // The pictures the session is fed; others are converted.
  PixelBuffer::Format sourceFormat = PixelBuffer::Format::nv12;
};

// The codec configuration of a session's output: the picture size and the
// parameter sets (VPS, SPS, PPS for HEVC; SPS, PPS for H.264), each a whole
// NAL unit.
struct FormatDescription {
  int width = 0;
  int height = 0;
  std::vector<Bytes> parameterSets;
};

// One encoded picture: for HEVC and H.264 its NAL units, each behind a
// 4-byte big-endian length; for VP9 the frame and for AV1 the temporal unit
// (OBUs with their size fields) as the codec writes them, with no parameter
// sets in the format description.
struct EncodedSample {
  ByteView data;
  // The sample's "not sync" attachment: true for a picture that depends on
  // others; absent (or false) for a key frame.
  std::optional<bool> notSync;
  const FormatDescription* format = nullptr;
};

// Output information flags.
inline constexpr std::uint32_t infoFrameDropped = 2;

// What the caller handed in with a picture, given back with its output.
using FrameReference = std::shared_ptr<void>;

// Runs once per picture the session accepted: within encodeFrame or later on
// another thread, and at the latest before completeFrames returns. `sample`
// is null for an error status or a dropped frame; it lives for the call.
using OutputCallback = std::function<void(const FrameReference& frame, Status status,
                                          std::uint32_t infoFlags, const EncodedSample* sample)>;

struct FrameProperties {
  bool forceKeyFrame = false;
  // The picture shows what the one before it showed; a session may then
  // send something cheaper than an encode of it.
  bool unchanged = false;
};

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;

  virtual Status setProperty(Property property, const PropertyValue& value) = 0;
  // Sets several properties; the first refusal stops and is answered.
  virtual Status setProperties(const std::vector<std::pair<Property, PropertyValue>>& values) = 0;
  // The property's current value; absent when it has none.
  virtual std::optional<PropertyValue> copyProperty(Property property) const = 0;

  virtual Status prepareToEncodeFrames() = 0;
  // Encodes one picture shown at `presentationTimeNs` for `duration`.
  virtual Status encodeFrame(std::shared_ptr<const PixelBuffer> picture,
                             std::int64_t presentationTimeNs, Seconds duration,
                             const FrameProperties& properties, FrameReference frame) = 0;
  // Emits every picture still inside before it returns.
  virtual Status completeFrames() = 0;
  // Ends the session: no output afterwards; later calls answer invalidSession.
  virtual void invalidate() = 0;
};

using SessionFactory = std::function<Status(const SessionInit& init, OutputCallback output,
                                            std::unique_ptr<CompressionSession>& session)>;

// The host's encoders: HEVC over libx265, which counts as this host's
// hardware encoder, H.264 over libx264, VP9 (profile 0) over libvpx and AV1
// (Main) over libaom.
Status createCompressionSession(const SessionInit& init, OutputCallback output,
                                std::unique_ptr<CompressionSession>& session);

// Whether an HEVC session can be made and encode on this machine; probed once
// per process (a small session encodes one picture), any thread.
bool hevcEncoderAvailable();

}  // namespace hx::video
