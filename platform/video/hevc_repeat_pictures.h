#pragma once

// Pictures that show again what the picture before them showed, slipped into
// an HEVC stream behind its encoder's back. A still screen still has to send
// a picture now and then; a full encode of an unchanged picture costs as much
// as any other, while a repeat is a P slice in which every coding unit is
// skipped with zero motion, written here once and sent with a new header.
//
// The encoder never learns of the repeats. Its pictures go out spaced
// evenly in picture order, the repeats after one filling the counts up to
// the next, and refer to one another as they went out: at distances scaled
// evenly, so that motion taken over from a reference is used as it was
// coded. Each repeat refers to the encoder's last picture and keeps what the
// encoder's next one may refer to; after a spacing's worth of repeats the
// encoder codes a picture again. Streams using what a repeat does not write
// (tiles, lossless blocks, weighted prediction, scaling lists, long-term
// references, sub-layers, extensions) are refused.

#include <memory>
#include <optional>
#include <vector>

#include "core/base/bytes.h"

namespace hx::video {

class HevcRepeatPictures {
 public:
  // For the stream of these parameter sets (NAL units from their two-byte
  // header on, without start code or length); absent when it uses anything
  // a repeat cannot be written for.
  static std::optional<HevcRepeatPictures> forStream(ByteView sps, ByteView pps);

  // One NAL unit of the encoder's, as it goes out: a non-IDR slice with its
  // picture order count moved past the repeats, anything else unchanged.
  // Absent when the slice cannot be read or does not follow the picture
  // before it; the stream then needs a key frame before the next repeat.
  std::optional<Bytes> pass(ByteView unit);

  // Whether a picture went out that a repeat can follow.
  bool ready() const;

  // A picture showing what the last one did, as a NAL unit.
  Bytes repeat();

 private:
  struct Stream;

  HevcRepeatPictures() = default;
  int spacing() const;

  // Picture order counts since the last IDR, in full: the encoder's own
  // and as they went out.
  struct Encoded {
    std::int64_t own = 0;
    std::int64_t sent = 0;
  };

  std::shared_ptr<const Stream> stream_;
  Bytes sliceData_;
  std::vector<std::size_t> entryPoints_;
  // The encoder's latest pictures, oldest first.
  std::vector<Encoded> encoded_;
  // What the encoder's last picture and the last one out keep for later
  // pictures (sent counts), besides themselves.
  std::vector<std::int64_t> encoderKept_;
  std::vector<std::int64_t> kept_;
  std::int64_t sent_ = 0;
  // Repeats since the encoder's last picture, which they all repeat.
  int repeatsSinceEncoded_ = 0;
  bool ready_ = false;
};

}  // namespace hx::video
