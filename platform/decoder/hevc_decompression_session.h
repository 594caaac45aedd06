#pragma once

// HEVC decoding over libavcodec, in the shape the desktop decoder drives it:
// a session made for one set of parameter sets (VPS, SPS, PPS) that decodes
// samples of 4-byte length-prefixed NAL units, one access unit each, and
// hands every decoded picture to an output callback with the reference the
// sample was given. Pictures are I420 (8-bit 4:2:0, three planes) in the
// decoder's own memory, shared without a copy.
//
// Threads: one thread at a time drives a session; the output callback runs
// inside decode() and waitForAsynchronousFrames(), on that thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>

#include "core/base/bytes.h"
#include "platform/video/pixel_buffer.h"

namespace hx::video {

enum class DecodeStatus {
  ok,
  // The sample did not decode as HEVC (damaged or unsupported content).
  badData,
  // The decoder itself failed (memory, an internal fault).
  malfunction,
};

// Whether the decoder library's own complaints about damaged content go to
// standard error (off unless asked for: peers send damaged units).
void showDecoderDiagnostics(bool onStandardError);

// Whether this build can decode HEVC at all.
bool hevcDecodingSupported();

class HevcDecompressionSession {
 public:
  using Output = std::function<void(DecodeStatus status, std::shared_ptr<const PixelBuffer> image,
                                    std::uint64_t reference)>;

  enum class Refusal {
    // The parameter sets do not describe a picture this decoder can show.
    badFormat,
    // The decoder could not be set up for them.
    sessionFailed,
  };
  using Made = std::variant<std::unique_ptr<HevcDecompressionSession>, Refusal>;

  // `vps`, `sps` and `pps` are whole NAL units with their two-byte headers.
  static Made create(ByteView vps, ByteView sps, ByteView pps, Output output);

  virtual ~HevcDecompressionSession() = default;

  // Decodes one sample; its pictures reach the output with `reference`
  // (a picture the decoder holds back comes out on a later call). Anything
  // but ok means the sample was not taken.
  virtual DecodeStatus decode(ByteView sample, std::uint64_t reference) = 0;
  // Hands out every picture still inside the decoder; afterwards it starts
  // from a clean state with the same parameter sets.
  virtual void waitForAsynchronousFrames() = 0;
};

// VP9, AV1 and H.264 decoding in the same shape: each sample is a whole VP9
// frame, AV1 temporal unit or H.264 Annex-B access unit (its SPS and PPS in
// band), with no parameter sets beforehand; pictures are I420 as above. VP9
// and H.264 through libavcodec's own decoders, AV1 through dav1d
// (libavcodec's own AV1 decoder needs hardware). H.264 content the decoder
// cannot read fails the sample (badData) instead of being concealed, and a
// picture it had to conceal comes out as badData without an image.
enum class FrameCodec { vp9, av1, h264 };
bool frameDecodingSupported(FrameCodec codec);
HevcDecompressionSession::Made createFrameDecompressionSession(
    FrameCodec codec, HevcDecompressionSession::Output output);

}  // namespace hx::video
