#pragma once

// An independent reading of H.264 Annex-B access units for encoder tests:
// the NAL units as the start codes cut them, the SPS and slice-header fields
// the tests check, and libavcodec's decoding of each access unit.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/bytes.h"
#include "platform/video/pixel_buffer.h"

namespace hx::test {

struct H264Unit {
  int startCodeLength = 0;  // 3 or 4
  int type = 0;             // nal_unit_type
  ByteView bytes;           // the unit, header byte included
};

// The units of an access unit, cut at its start codes; empty when it does
// not begin with one.
std::vector<H264Unit> h264Units(ByteView accessUnit);

struct H264SequenceHeader {
  int profileIdc = 0;
  int constraintFlags = 0;  // the byte after profile_idc
  int levelIdc = 0;
};
H264SequenceHeader readSequenceHeader(ByteView sps);

// slice_type of a slice unit, modulo 5: 0 P, 1 B, 2 I, 3 SP, 4 SI; -1 when
// the header cannot be read.
int sliceTypeOf(ByteView slice);

// Tightly packed I420 planes of a decoded picture.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;
};

// The planes of a decoder's I420 picture, packed.
DecodedPicture packedPicture(const PixelBuffer& picture);

enum class DecodedCodec { h264, hevc, vp9, av1 };

// libavcodec's decoder of a codec (libdav1d for AV1), one access unit (a
// VP9 frame, an AV1 temporal unit) in, at most one picture out (no picture
// is held back: the streams have no B-frames).
class VideoDecoder {
 public:
  explicit VideoDecoder(DecodedCodec codec = DecodedCodec::h264);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Absent when the unit does not decode to a picture.
  std::optional<DecodedPicture> decode(ByteView accessUnit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
using H264Decoder = VideoDecoder;

// Peak signal-to-noise ratio, in dB, of a decoded picture against its
// source (NV12 or I420 of the same size; 0 otherwise), over luma and chroma
// together; 99 for identical pictures.
double psnr(const DecodedPicture& decoded, const PixelBuffer& source);

}  // namespace hx::test
