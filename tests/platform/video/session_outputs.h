#pragma once

// What the compression-session tests keep of each picture a session hands
// out, and the stream a decoder reads from it.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/big_endian.h"
#include "core/base/bytes.h"
#include "platform/video/compression_session.h"

namespace hx::test {

struct SessionOutput {
  video::Status status = video::statusOK;
  std::uint32_t flags = 0;
  Bytes data;
  // As the sample said it: absent (or false) for a key frame.
  std::optional<bool> notSync;
  video::FormatDescription format;
  video::FrameReference frame;

  bool key() const { return !notSync.value_or(false); }
};

// An output callback that keeps every picture in `outputs`, which outlives
// the session.
inline video::OutputCallback recordOutputs(std::vector<SessionOutput>& outputs) {
  return [&outputs](const video::FrameReference& frame, video::Status status, std::uint32_t flags,
                    const video::EncodedSample* sample) {
    SessionOutput out{status, flags, {}, {}, {}, frame};
    if (sample != nullptr) {
      out.data.assign(sample->data.begin(), sample->data.end());
      out.notSync = sample->notSync;
      out.format = *sample->format;
    }
    outputs.push_back(std::move(out));
  };
}

// The units of a length-prefixed sample; empty when the lengths do not walk
// the sample exactly.
inline std::vector<ByteView> lengthPrefixedUnits(const Bytes& sample) {
  std::vector<ByteView> units;
  std::size_t at = 0;
  while (at + 4 <= sample.size()) {
    const std::size_t length = readBigEndian<std::uint32_t>(ByteView(sample).subspan(at, 4));
    if (length == 0 || at + 4 + length > sample.size()) return {};
    units.push_back(ByteView(sample).subspan(at + 4, length));
    at += 4 + length;
  }
  if (at != sample.size()) return {};
  return units;
}

// The picture as a decoder reads it: start codes, the parameter sets before
// a key frame.
inline Bytes annexBOf(const SessionOutput& output) {
  const Bytes startCode{0, 0, 0, 1};
  Bytes unit;
  if (output.key()) {
    for (const Bytes& set : output.format.parameterSets) {
      unit.insert(unit.end(), startCode.begin(), startCode.end());
      unit.insert(unit.end(), set.begin(), set.end());
    }
  }
  for (const ByteView nal : lengthPrefixedUnits(output.data)) {
    unit.insert(unit.end(), startCode.begin(), startCode.end());
    unit.insert(unit.end(), nal.begin(), nal.end());
  }
  return unit;
}

}  // namespace hx::test
