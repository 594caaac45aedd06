#include "platform/video/h264_repeat_pictures.h"

#include <algorithm>
#include <array>

#include "platform/video/coded_bits.h"

namespace hx::video {
namespace {

constexpr int kNalSlice = 1;
constexpr int kNalIdrSlice = 5;
// A reference picture's slice, nal_ref_idc 2 as the encoder sends them.
constexpr std::uint8_t kReferenceSliceHeader = (2 << 5) | kNalSlice;
// P, every slice of the picture P.
constexpr unsigned kSliceTypeAllP = 5;
// Profiles whose sequence parameter sets carry chroma format and bit depths.
constexpr std::array<unsigned, 13> kHighProfiles{100, 110, 122, 244, 44,  83, 86,
                                                 118, 128, 138, 139, 134, 135};
// mb_skip_flag of a P slice with cabac_init_idc 0 and no neighbour that is
// not skipped (ctxIdx 11): its slope and offset.
constexpr int kSkipSlope = 23;
constexpr int kSkipOffset = 33;
// Of a picture side in macroblocks; more is a damaged parameter set.
constexpr unsigned kLargestMacroblockCount = 1u << 16;

void writeBitsAt(Bytes& rbsp, std::size_t at, unsigned value, int count) {
  for (int i = 0; i < count; ++i) {
    const std::size_t position = at + std::size_t(i);
    const auto bit = static_cast<std::uint8_t>(0x80u >> (position % 8));
    if (((value >> (count - 1 - i)) & 1u) != 0) {
      rbsp[position / 8] |= bit;
    } else {
      rbsp[position / 8] &= static_cast<std::uint8_t>(~bit);
    }
  }
}

}  // namespace

std::optional<H264RepeatPictures> H264RepeatPictures::forStream(ByteView spsUnit,
                                                                ByteView ppsUnit) {
  if (spsUnit.size() < 4 || ppsUnit.size() < 2) return std::nullopt;
  H264RepeatPictures pictures;
  const Bytes sps = unescaped(spsUnit.subspan(1));
  BitReader r(sps);
  const unsigned profile = r.bits(8);
  r.skip(16);
  const unsigned spsId = r.code();
  if (std::find(kHighProfiles.begin(), kHighProfiles.end(), profile) != kHighProfiles.end()) {
    if (r.code() == 3 && r.flag()) return std::nullopt;  // separate colour planes
    r.code();
    r.code();
    r.skip(1);
    if (r.flag()) return std::nullopt;  // scaling matrices
  }
  pictures.frameNumBits_ = static_cast<int>(r.code()) + 4;
  const unsigned pocType = r.code();
  if (pocType == 0) pictures.pocBits_ = static_cast<int>(r.code()) + 4;
  if (pocType > 2 || pocType == 1 || pictures.frameNumBits_ > 16 || pictures.pocBits_ > 16)
    return std::nullopt;
  if (r.code() != 1) return std::nullopt;  // one reference frame
  r.skip(1);
  const unsigned widthInMbs = r.code() + 1;
  const unsigned heightInMbs = r.code() + 1;
  if (!r.flag() || !r.ok() || widthInMbs > kLargestMacroblockCount ||
      heightInMbs > kLargestMacroblockCount)
    return std::nullopt;  // field pictures

  const Bytes pps = unescaped(ppsUnit.subspan(1));
  BitReader p(pps);
  pictures.ppsId_ = p.code();
  if (p.code() != spsId) return std::nullopt;
  const bool cabac = p.flag();
  const bool bottomFieldPoc = p.flag();
  if (p.code() != 0) return std::nullopt;  // slice groups
  const unsigned defaultReferences = p.code();
  p.code();
  if (p.flag()) return std::nullopt;  // weighted prediction
  p.skip(2);
  const int initQp = 26 + p.signedCode();
  p.signedCode();
  p.signedCode();
  const bool deblockingControl = p.flag();
  p.skip(1);
  if (p.flag() || !p.ok() || initQp < 0 || initQp > 51) return std::nullopt;  // redundant pictures

  BitWriter out;
  out.code(0);  // first_mb_in_slice
  out.code(kSliceTypeAllP);
  out.code(pictures.ppsId_);
  pictures.frameNumAt_ = out.position();
  out.bits(0, pictures.frameNumBits_);
  if (pictures.pocBits_ != 0) {
    pictures.pocAt_ = out.position();
    out.bits(0, pictures.pocBits_);
    if (bottomFieldPoc) out.signedCode(0);
  }
  // One active reference, the lists as they are, sliding-window marking.
  if (defaultReferences == 0) {
    out.bit(0);
  } else {
    out.bit(1);
    out.code(0);
  }
  out.bit(0);
  out.bit(0);
  if (cabac) out.code(0);  // cabac_init_idc
  out.signedCode(0);       // slice_qp_delta
  // Nothing to filter: turned off.
  if (deblockingControl) out.code(1);

  const unsigned macroblocks = widthInMbs * heightInMbs;
  if (cabac) {
    out.alignWithOnes();
    ArithmeticCoder coder(out);
    Context skip = Context::initialised(kSkipSlope, kSkipOffset, initQp);
    for (unsigned i = 0; i < macroblocks; ++i) {
      coder.decision(skip, 1);
      coder.terminate(i + 1 == macroblocks);  // end_of_slice_flag
    }
    out.alignWithZeros();
  } else {
    out.code(macroblocks);  // mb_skip_run
    out.alignWithOne();     // rbsp_slice_trailing_bits
  }
  pictures.repeat_ = out.take();
  return pictures;
}

std::optional<Bytes> H264RepeatPictures::pass(ByteView unit) {
  if (unit.empty()) return Bytes();
  const int type = unit[0] & 0x1f;
  if (type != kNalSlice && type != kNalIdrSlice) return Bytes(unit.begin(), unit.end());
  const auto unreadable = [&]() -> std::optional<Bytes> {
    ready_ = false;
    if (shift_ != 0) return std::nullopt;
    return Bytes(unit.begin(), unit.end());
  };
  Bytes rbsp = unescaped(unit.subspan(1));
  BitReader r(rbsp);
  const unsigned firstMacroblock = r.code();
  r.code();
  if (r.code() != ppsId_) return unreadable();
  const std::size_t frameNumAt = r.position();
  const int frameNum = static_cast<int>(r.bits(frameNumBits_));
  if (type == kNalIdrSlice) r.code();
  const std::size_t pocAt = r.position();
  const int poc = pocBits_ != 0 ? static_cast<int>(r.bits(pocBits_)) : 0;
  if (!r.ok()) return unreadable();

  if (type == kNalIdrSlice) {
    if (firstMacroblock == 0) {
      encoderFrameNum_ = sentFrameNum_ = 0;
      encoderPoc_ = sentPoc_ = poc;
      shift_ = 0;
      ready_ = true;
    }
    return Bytes(unit.begin(), unit.end());
  }
  const int frameNumMask = (1 << frameNumBits_) - 1;
  const int pocMask = (1 << pocBits_) - 1;
  if (!ready_ || (unit[0] >> 5) == 0) return unreadable();
  if (firstMacroblock == 0) {
    // Each of the encoder's pictures follows its last one.
    if (frameNum != ((encoderFrameNum_ + 1) & frameNumMask) ||
        (pocBits_ != 0 && poc != ((encoderPoc_ + 2) & pocMask))) {
      return unreadable();
    }
    encoderFrameNum_ = frameNum;
    encoderPoc_ = poc;
    sentFrameNum_ = static_cast<int>((frameNum + shift_) & frameNumMask);
    sentPoc_ = static_cast<int>((poc + 2 * shift_) & pocMask);
  } else if (frameNum != encoderFrameNum_) {
    return unreadable();  // a later slice of another picture
  }
  if (shift_ == 0) return Bytes(unit.begin(), unit.end());
  writeBitsAt(rbsp, frameNumAt, static_cast<unsigned>(sentFrameNum_), frameNumBits_);
  if (pocBits_ != 0) writeBitsAt(rbsp, pocAt, static_cast<unsigned>(sentPoc_), pocBits_);
  Bytes out(unit.begin(), unit.begin() + 1);
  appendEscaped(rbsp, out);
  return out;
}

Bytes H264RepeatPictures::repeat() {
  sentFrameNum_ = (sentFrameNum_ + 1) & ((1 << frameNumBits_) - 1);
  ++shift_;
  Bytes rbsp = repeat_;
  writeBitsAt(rbsp, frameNumAt_, static_cast<unsigned>(sentFrameNum_), frameNumBits_);
  if (pocBits_ != 0) {
    sentPoc_ = (sentPoc_ + 2) & ((1 << pocBits_) - 1);
    writeBitsAt(rbsp, pocAt_, static_cast<unsigned>(sentPoc_), pocBits_);
  }
  Bytes out{kReferenceSliceHeader};
  appendEscaped(rbsp, out);
  return out;
}

}  // namespace hx::video
