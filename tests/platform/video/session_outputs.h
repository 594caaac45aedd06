#pragma once

// What the compression-session tests keep of each picture a session hands
// out, the stream a decoder reads from it, and a still screen's script run
// through a session.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/big_endian.h"
#include "core/base/bytes.h"
#include "platform/video/compression_session.h"
#include "tests/support/h264_stream.h"
#include "tests/support/test_pictures.h"
#include "tests/support/thread_affinity.h"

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

// Runs `encode` on a thread narrowed to the first `count` of `cpus`, with
// `outputs` emptied first; the data of each picture it recorded there.
inline std::vector<Bytes> streamOnCPUs(const std::vector<int>& cpus, std::size_t count,
                                       std::vector<SessionOutput>& outputs,
                                       const std::function<void()>& encode) {
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  for (std::size_t i = 0; i < count && i < cpus.size(); ++i) CPU_SET(cpus[i], &narrowed);
  outputs.clear();
  threadsStartedWhileNarrowed(narrowed, encode);
  std::vector<Bytes> stream;
  for (const SessionOutput& output : outputs) stream.push_back(output.data);
  return stream;
}

// One picture of a still screen's script: which moving picture it shows,
// whether it is marked unchanged, whether a key frame is asked for.
struct StillStep {
  int content = 0;
  bool unchanged = false;
  bool key = false;
};

// Encodes `steps` at `width` x `height` and decodes every picture: each one
// close to its source, a key frame first and where asked, and an unchanged
// picture after one the session encoded again or repeated (no key frame
// asked) a repeat: small, and exactly the picture before. Returns how many
// repeats came.
inline int encodeStillSteps(video::CompressionSession& session, std::vector<SessionOutput>& outputs,
                            DecodedCodec codec, int width, int height,
                            const std::vector<StillStep>& steps, double psnrFloor) {
  // A repeat of a 1080p picture takes well under this; an encode of an
  // unchanged picture over a hundred bytes more.
  constexpr std::size_t kLargestRepeat = 600;
  VideoDecoder decoder(codec);
  std::optional<DecodedPicture> previous;
  bool refined = false;
  int repeats = 0;
  outputs.clear();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const StillStep& step = steps[i];
    const auto source = movingPicture(width, height, step.content);
    EXPECT_EQ(
        session.encodeFrame(source, std::int64_t(i) * 33333333, Seconds(1.0 / 30),
                            {.forceKeyFrame = step.key, .unchanged = step.unchanged}, nullptr),
        video::statusOK);
    if (outputs.size() != i + 1) {
      ADD_FAILURE() << "no picture came out";
      return repeats;
    }
    const SessionOutput& output = outputs.back();
    EXPECT_EQ(output.key(), i == 0 || step.key);
    const auto decoded = decoder.decode(annexBOf(output));
    if (!decoded) {
      ADD_FAILURE() << "the picture does not decode";
      return repeats;
    }
    EXPECT_GT(psnr(*decoded, *source), psnrFloor);
    if (step.unchanged && refined && !step.key) {
      ++repeats;
      EXPECT_LT(output.data.size(), kLargestRepeat);
      EXPECT_TRUE(decoded->y == previous->y && decoded->u == previous->u &&
                  decoded->v == previous->v);
    }
    previous = decoded;
    refined = step.unchanged && !step.key;
  }
  return repeats;
}

}  // namespace hx::test
