#pragma once

// Pictures that show again what the picture before them showed, slipped into
// an H.264 stream behind its encoder's back (hevc_repeat_pictures.h does the
// same for HEVC): a P slice of skipped macroblocks, which with every
// neighbour skipped take zero motion and copy the picture before. It is
// written once and sent with a new frame number.
//
// Each repeat is a reference picture: with one reference frame, the
// encoder's next picture refers to the last repeat, which holds exactly the
// pixels of the encoder's last picture, and P slices take no motion from
// their references. The encoder's later pictures have their frame numbers
// (and picture order counts where the stream sends them) moved past the
// repeats since the last IDR. Streams using what a repeat does not write
// (more than one reference frame, field pictures, slice groups, weighted
// prediction, redundant pictures, scaling matrices, separate colour planes,
// picture order type 1) are refused.

#include <cstdint>
#include <optional>

#include "core/base/bytes.h"

namespace hx::video {

class H264RepeatPictures {
 public:
  // For the stream of these parameter sets (NAL units from their header
  // byte on, without start code or length); absent when it uses anything a
  // repeat cannot be written for.
  static std::optional<H264RepeatPictures> forStream(ByteView sps, ByteView pps);

  // One NAL unit of the encoder's, as it goes out: a non-IDR slice with its
  // frame number moved past the repeats, anything else unchanged. Absent
  // when the slice cannot be read or does not follow the picture before it
  // and repeats went out since the last IDR; the stream then needs a key
  // frame.
  std::optional<Bytes> pass(ByteView unit);

  // Whether a picture went out that a repeat can follow.
  bool ready() const { return ready_; }

  // A picture showing what the last one did, as a NAL unit.
  Bytes repeat();

 private:
  H264RepeatPictures() = default;

  int frameNumBits_ = 4;
  // Bits of pic_order_cnt_lsb; 0 when the stream derives the count.
  int pocBits_ = 0;
  unsigned ppsId_ = 0;
  Bytes repeat_;  // the RBSP, its frame number and order count to be set
  std::size_t frameNumAt_ = 0;
  std::size_t pocAt_ = 0;
  // Of the encoder's picture now going out, and of the last picture out.
  int encoderFrameNum_ = 0;
  int encoderPoc_ = 0;
  int sentFrameNum_ = 0;
  int sentPoc_ = 0;
  // Repeats since the last IDR.
  std::int64_t shift_ = 0;
  bool ready_ = false;
};

}  // namespace hx::video
