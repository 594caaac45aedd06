#pragma once

// A scripted compression session for the encoder's unit tests: it records
// every property, preparation and picture, answers the statuses a test sets,
// and gives back a small sample per picture (key when forced) at once or when
// the test releases it.

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/video/compression_session.h"

namespace hx::test {

struct FakeCompressionSessionState {
  struct Submitted {
    std::shared_ptr<const PixelBuffer> picture;
    std::int64_t presentationTimeNs = 0;
    Seconds duration{0};
    bool forceKeyFrame = false;
    video::FrameReference frame;
  };

  video::SessionInit init;
  video::OutputCallback output;
  // --- script ---
  std::map<video::Property, video::Status> refusals;
  video::Status prepareStatus = video::statusOK;
  video::Status encodeStatus = video::statusOK;
  // What copyProperty answers for usingHardwareAcceleratedVideoEncoder.
  std::optional<video::PropertyValue> hardware = video::PropertyValue(true);
  // Outputs wait for emit() instead of coming back from encodeFrame.
  bool holdOutput = false;
  // --- record ---
  std::vector<std::pair<video::Property, video::PropertyValue>> properties;
  int prepared = 0;
  int completed = 0;
  bool invalidated = false;
  std::vector<Submitted> submitted;
  std::vector<std::size_t> held;  // submitted pictures whose output waits

  // The value last set for a property.
  std::optional<video::PropertyValue> last(video::Property property) const;
  // How often a property was set.
  int count(video::Property property) const;
  // Gives back a held picture's output: by default its regular sample.
  void emit(std::size_t index);
  void emit(std::size_t index, video::Status status, std::uint32_t flags,
            const video::EncodedSample* sample);
  // The sample a picture gets: one slice, key when forced.
  video::EncodedSample sampleFor(std::size_t index);

  Bytes sampleBytes;
  video::FormatDescription format{
      64, 48, {{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}}};
};

// Makes fake sessions and keeps their state for the test to read.
class FakeCompressionSessions {
 public:
  video::SessionFactory factory();

  video::Status createStatus = video::statusOK;
  // Script applied to every new session.
  FakeCompressionSessionState script;
  std::vector<std::shared_ptr<FakeCompressionSessionState>> sessions;
};

}  // namespace hx::test
