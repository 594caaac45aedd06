#include "platform/video/hevc_repeat_pictures.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "platform/video/coded_bits.h"

namespace hx::video {
namespace {

constexpr int kNalIdrWithLeading = 19;
constexpr int kNalIdrNoLeading = 20;
constexpr int kFirstNonVcl = 32;
// Types 10 to 15 are reserved, 16 to 23 random-access points other than
// IDR (or reserved): the encoder is opened to send neither.
constexpr int kFirstReserved = 10;
// A trailing picture others may refer to, layer 0, temporal id 0.
constexpr std::array<std::uint8_t, 2> kTrailingReferenceHeader{0x02, 0x01};
constexpr unsigned kSliceTypeP = 1;
// Two merge candidates: merge_idx is one context-coded bin.
constexpr unsigned kFiveMinusTwoMergeCandidates = 3;
// How far apart the encoder's pictures go out in picture order, at most:
// the repeats after one fill the counts up to the next. Every picture of
// the encoder's lies the same distance from the one it refers to, so the
// motion it takes over from that one is scaled as it was coded (by
// distances that are equal), and consecutive counts stay within half the
// range their low bits cover.
constexpr int kLargestSpacing = 64;
// The encoder's pictures whose order counts are kept: far more than it
// refers back.
constexpr std::size_t kRememberedPictures = 16;
// The largest value any syntax element read here may take; more is a
// damaged parameter set.
constexpr unsigned kLargestCode = 1u << 16;

// The contexts a picture of skipped coding units codes: split_cu_flag and
// cu_skip_flag, three each, and the first bin of merge_idx.
struct SkipContexts {
  std::array<Context, 3> split;
  std::array<Context, 3> skip;
  Context merge;
};

// An HEVC context from its initValue.
Context initialised(std::uint8_t initValue, int sliceQp) {
  return Context::initialised((initValue >> 4) * 5 - 45, ((initValue & 15) << 3) - 16, sliceQp);
}

// Initial values of a P slice without cabac_init_flag (initType 1).
SkipContexts initialContexts(int sliceQp) {
  SkipContexts contexts;
  constexpr std::array<std::uint8_t, 3> split{107, 139, 126};
  constexpr std::array<std::uint8_t, 3> skip{197, 185, 201};
  for (std::size_t i = 0; i < 3; ++i) {
    contexts.split[i] = initialised(split[i], sliceQp);
    contexts.skip[i] = initialised(skip[i], sliceQp);
  }
  contexts.merge = initialised(122, sliceQp);
  return contexts;
}

struct ReferenceSet {
  struct Entry {
    int delta = 0;
    bool used = false;
  };
  std::vector<Entry> before;  // DeltaPocS0, UsedByCurrPicS0
  std::vector<Entry> after;   // DeltaPocS1, UsedByCurrPicS1

  // No picture later in order: an encoder without reordering.
  bool onlyEarlier() const { return after.empty(); }
};

// st_ref_pic_set(index), in a sequence parameter set (`sets` holds those
// before it) or, with index sets.size(), in a slice header; absent when
// damaged.
std::optional<ReferenceSet> readReferenceSet(BitReader& r, std::size_t index,
                                             const std::vector<ReferenceSet>& sets, bool inSlice) {
  ReferenceSet set;
  if (index != 0 && r.flag()) {
    // Predicted from an earlier set.
    const std::size_t back = inSlice ? std::size_t(r.code()) + 1 : 1;
    if (back > index) return std::nullopt;
    const ReferenceSet& from = sets[index - back];
    const bool negative = r.flag();
    const unsigned magnitude = r.code() + 1;
    if (magnitude > kLargestCode) return std::nullopt;
    const int deltaRps = negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
    const std::size_t entries = from.before.size() + from.after.size() + 1;
    std::vector<bool> used(entries);
    std::vector<bool> kept(entries);
    for (std::size_t j = 0; j < entries; ++j) {
      used[j] = r.flag();
      kept[j] = used[j] || r.flag();
    }
    const std::size_t own = entries - 1;
    const std::size_t firstAfter = from.before.size();
    for (std::size_t j = from.after.size(); j-- > 0;) {
      const int delta = from.after[j].delta + deltaRps;
      if (delta < 0 && kept[firstAfter + j]) set.before.push_back({delta, used[firstAfter + j]});
    }
    if (deltaRps < 0 && kept[own]) set.before.push_back({deltaRps, used[own]});
    for (std::size_t j = 0; j < from.before.size(); ++j) {
      const int delta = from.before[j].delta + deltaRps;
      if (delta < 0 && kept[j]) set.before.push_back({delta, used[j]});
    }
    for (std::size_t j = from.before.size(); j-- > 0;) {
      const int delta = from.before[j].delta + deltaRps;
      if (delta > 0 && kept[j]) set.after.push_back({delta, used[j]});
    }
    if (deltaRps > 0 && kept[own]) set.after.push_back({deltaRps, used[own]});
    for (std::size_t j = 0; j < from.after.size(); ++j) {
      const int delta = from.after[j].delta + deltaRps;
      if (delta > 0 && kept[firstAfter + j]) set.after.push_back({delta, used[firstAfter + j]});
    }
  } else {
    const unsigned before = r.code();
    const unsigned after = r.code();
    if (before > 16 || after > 16) return std::nullopt;
    int poc = 0;
    for (unsigned i = 0; i < before; ++i) {
      poc -= static_cast<int>(r.code()) + 1;
      set.before.push_back({poc, r.flag()});
    }
    poc = 0;
    for (unsigned i = 0; i < after; ++i) {
      poc += static_cast<int>(r.code()) + 1;
      set.after.push_back({poc, r.flag()});
    }
  }
  if (!r.ok()) return std::nullopt;
  return set;
}

}  // namespace

// What a repeat's slice needs of the stream's parameter sets.
struct HevcRepeatPictures::Stream {
  unsigned ppsId = 0;
  bool chroma = true;
  int width = 0;
  int height = 0;
  int pocBits = 0;
  unsigned pictureBuffer = 1;  // sps_max_dec_pic_buffering_minus1 + 1
  int log2MinBlock = 0;
  int log2Ctb = 0;
  bool sao = false;
  unsigned shortTermSets = 0;
  std::vector<ReferenceSet> sets;
  bool temporalMotion = false;
  bool outputFlag = false;
  unsigned extraSliceHeaderBits = 0;
  bool cabacInitPresent = false;
  unsigned defaultReferences = 0;  // num_ref_idx_l0_default_active_minus1
  int initQp = 26;
  bool sliceChromaOffsets = false;
  bool wavefronts = false;
  bool loopFilterAcrossSlices = false;
  bool deblockingOverride = false;
  bool deblockingOff = false;
  int log2MergeRegion = 2;
  bool sliceHeaderExtension = false;

  static std::optional<Stream> read(ByteView sps, ByteView pps);

  // A slice header of the encoder's, as far as a repeat changes it.
  struct Slice {
    std::size_t pocAt = 0;
    int poc = 0;
    std::size_t referencesAt = 0;  // short_term_ref_pic_set_sps_flag
    std::vector<ReferenceSet::Entry> references;
    std::size_t referencesEnd = 0;
    std::size_t alignmentAt = 0;  // byte_alignment()
  };
  std::optional<Slice> readSlice(const Bytes& rbsp) const;

  // What follows a repeat's header, the same in every repeat.
  struct SliceData {
    Bytes bytes;
    // With wavefronts: the bytes of each row's substream but the last as
    // the NAL unit carries them. Decoders that spread the rows over
    // threads find them only through these.
    std::vector<std::size_t> entryPoints;
  };
  SliceData sliceData() const;

  // A repeat's header: its order count and the pictures it keeps, the one
  // it repeats used.
  void writeHeader(BitWriter& out, int poc, const std::vector<ReferenceSet::Entry>& kept,
                   const std::vector<std::size_t>& entryPoints) const;
  // An explicit reference set of earlier pictures, nearest first.
  void writeReferences(BitWriter& out, const std::vector<ReferenceSet::Entry>& kept) const;
};

std::optional<HevcRepeatPictures::Stream> HevcRepeatPictures::Stream::read(ByteView spsUnit,
                                                                           ByteView ppsUnit) {
  if (spsUnit.size() < 3 || ppsUnit.size() < 3) return std::nullopt;
  Stream s;
  const Bytes sps = unescaped(spsUnit.subspan(2));
  BitReader r(sps);
  r.skip(4);
  // Sub-layers would add to the profile, tier and level.
  if (r.bits(3) != 0) return std::nullopt;
  r.skip(1 + 88 + 8);
  const unsigned spsId = r.code();
  const unsigned chromaFormat = r.code();
  if (chromaFormat > 3 || (chromaFormat == 3 && r.flag())) return std::nullopt;
  s.chroma = chromaFormat != 0;
  const unsigned width = r.code();
  const unsigned height = r.code();
  if (width == 0 || height == 0 || width > kLargestCode || height > kLargestCode)
    return std::nullopt;
  s.width = static_cast<int>(width);
  s.height = static_cast<int>(height);
  if (r.flag()) {
    for (int i = 0; i < 4; ++i) r.code();
  }
  r.code();
  r.code();
  s.pocBits = static_cast<int>(r.code()) + 4;
  if (s.pocBits > 16) return std::nullopt;
  r.skip(1);  // one sub-layer: its ordering comes either way
  s.pictureBuffer = r.code() + 1;
  r.code();
  r.code();
  s.log2MinBlock = static_cast<int>(r.code()) + 3;
  s.log2Ctb = s.log2MinBlock + static_cast<int>(r.code());
  if (s.log2Ctb > 6 || s.width % (1 << s.log2MinBlock) != 0 ||
      s.height % (1 << s.log2MinBlock) != 0) {
    return std::nullopt;
  }
  for (int i = 0; i < 4; ++i) r.code();
  if (r.flag() && r.flag()) return std::nullopt;  // scaling lists of its own
  r.skip(1);                                      // asymmetric partitions
  s.sao = r.flag();
  if (r.flag()) {
    r.skip(8);
    r.code();
    r.code();
    r.skip(1);
  }
  s.shortTermSets = r.code();
  if (s.shortTermSets > 64) return std::nullopt;
  for (unsigned i = 0; i < s.shortTermSets; ++i) {
    std::optional<ReferenceSet> set = readReferenceSet(r, i, s.sets, false);
    if (!set) return std::nullopt;
    s.sets.push_back(std::move(*set));
  }
  if (r.flag()) return std::nullopt;  // long-term references
  s.temporalMotion = r.flag();
  if (!r.ok()) return std::nullopt;

  const Bytes pps = unescaped(ppsUnit.subspan(2));
  BitReader p(pps);
  s.ppsId = p.code();
  if (p.code() != spsId) return std::nullopt;
  p.skip(1);  // dependent slice segments: a repeat is one whole slice
  s.outputFlag = p.flag();
  s.extraSliceHeaderBits = p.bits(3);
  p.skip(1);
  s.cabacInitPresent = p.flag();
  s.defaultReferences = p.code();
  p.code();
  s.initQp = 26 + p.signedCode();
  p.skip(2);
  if (p.flag()) p.code();
  p.signedCode();
  p.signedCode();
  s.sliceChromaOffsets = p.flag();
  if (p.flag()) return std::nullopt;  // weighted prediction
  p.skip(1);
  if (p.flag() || p.flag()) return std::nullopt;  // lossless blocks, tiles
  s.wavefronts = p.flag();
  s.loopFilterAcrossSlices = p.flag();
  if (p.flag()) {
    s.deblockingOverride = p.flag();
    s.deblockingOff = p.flag();
    if (!s.deblockingOff) {
      p.signedCode();
      p.signedCode();
    }
  }
  if (p.flag()) return std::nullopt;  // scaling lists of its own
  p.skip(1);                          // list modification: never with one reference
  s.log2MergeRegion = static_cast<int>(p.code()) + 2;
  s.sliceHeaderExtension = p.flag();
  if (p.flag() || !p.ok()) return std::nullopt;  // extensions
  if (s.initQp < 0 || s.initQp > 51 || s.log2MergeRegion > s.log2Ctb) return std::nullopt;
  return s;
}

std::optional<HevcRepeatPictures::Stream::Slice> HevcRepeatPictures::Stream::readSlice(
    const Bytes& rbsp) const {
  Slice slice;
  BitReader r(rbsp);
  if (!r.flag() || r.code() != ppsId) return std::nullopt;
  r.skip(extraSliceHeaderBits);
  if (r.code() != kSliceTypeP) return std::nullopt;
  if (outputFlag) r.skip(1);
  slice.pocAt = r.position();
  slice.poc = static_cast<int>(r.bits(pocBits));
  slice.referencesAt = r.position();
  std::optional<ReferenceSet> references;
  if (!r.flag()) {
    references = readReferenceSet(r, shortTermSets, sets, true);
  } else if (shortTermSets != 0) {
    int bits = 0;
    while ((1u << bits) < shortTermSets) ++bits;
    const unsigned index = r.bits(bits);
    if (index < shortTermSets) references = sets[index];
  }
  if (!references || !references->onlyEarlier()) return std::nullopt;
  slice.references = std::move(references->before);
  slice.referencesEnd = r.position();
  if (temporalMotion) r.skip(1);
  bool saoUsed = false;
  if (sao) {
    saoUsed = r.flag();
    if (chroma) saoUsed = r.flag() || saoUsed;
  }
  const unsigned references0 = r.flag() ? r.code() : defaultReferences;
  if (references0 != 0) return std::nullopt;
  // One reference: no collocated_ref_idx.
  if (cabacInitPresent) r.skip(1);
  r.code();  // five_minus_max_num_merge_cand
  r.signedCode();
  if (sliceChromaOffsets) {
    r.signedCode();
    r.signedCode();
  }
  bool deblockingDisabled = deblockingOff;
  if (deblockingOverride && r.flag()) {
    deblockingDisabled = r.flag();
    if (!deblockingDisabled) {
      r.signedCode();
      r.signedCode();
    }
  }
  if (loopFilterAcrossSlices && (saoUsed || !deblockingDisabled)) r.skip(1);
  if (wavefronts) {
    const unsigned entries = r.code();
    if (entries > kLargestCode) return std::nullopt;
    if (entries > 0) {
      const unsigned length = r.code() + 1;
      if (length > 32) return std::nullopt;
      r.skip(std::size_t(entries) * length);
    }
  }
  if (sliceHeaderExtension) r.skip(std::size_t(r.code()) * 8);
  slice.alignmentAt = r.position();
  if (r.bit() != 1) return std::nullopt;
  while (r.position() % 8 != 0) {
    if (r.bit() != 0) return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  return slice;
}

void HevcRepeatPictures::Stream::writeReferences(
    BitWriter& out, const std::vector<ReferenceSet::Entry>& kept) const {
  out.bit(0);  // not one of the sequence's sets
  if (shortTermSets != 0) out.bit(0);
  out.code(static_cast<unsigned>(kept.size()));
  out.code(0);
  int previous = 0;
  for (const ReferenceSet::Entry& entry : kept) {
    out.code(static_cast<unsigned>(previous - entry.delta - 1));
    out.bit(entry.used ? 1 : 0);
    previous = entry.delta;
  }
}

void HevcRepeatPictures::Stream::writeHeader(BitWriter& out, int poc,
                                             const std::vector<ReferenceSet::Entry>& kept,
                                             const std::vector<std::size_t>& entryPoints) const {
  out.bit(1);  // first slice segment of the picture
  out.code(ppsId);
  out.bits(0, static_cast<int>(extraSliceHeaderBits));
  out.code(kSliceTypeP);
  if (outputFlag) out.bit(1);
  out.bits(static_cast<unsigned>(poc), pocBits);
  writeReferences(out, kept);
  // Temporal motion stays on where the stream has it: a picture without it
  // would keep the encoder's next one from using its reference's motion.
  if (temporalMotion) out.bit(1);
  if (sao) {
    out.bit(0);
    if (chroma) out.bit(0);
  }
  // One active reference.
  out.bit(1);
  out.code(0);
  if (cabacInitPresent) out.bit(0);
  out.code(kFiveMinusTwoMergeCandidates);
  out.signedCode(0);
  if (sliceChromaOffsets) {
    out.signedCode(0);
    out.signedCode(0);
  }
  // Nothing to filter: spared where the slice may say so.
  bool filtered = !deblockingOff;
  if (deblockingOverride) {
    out.bit(1);
    out.bit(1);
    filtered = false;
  }
  if (loopFilterAcrossSlices && filtered) out.bit(0);
  if (wavefronts) {
    out.code(static_cast<unsigned>(entryPoints.size()));
    if (!entryPoints.empty()) {
      const std::size_t largest = *std::max_element(entryPoints.begin(), entryPoints.end()) - 1;
      int bits = 1;
      while (bits < 32 && (largest >> bits) != 0) ++bits;
      out.code(static_cast<unsigned>(bits - 1));
      for (const std::size_t size : entryPoints) out.bits(static_cast<unsigned>(size - 1), bits);
    }
  }
  if (sliceHeaderExtension) out.code(0);
  out.alignWithOne();
}

// Every coding tree unit skipped, whole where it fits the picture, split
// where it runs over its edge.
HevcRepeatPictures::Stream::SliceData HevcRepeatPictures::Stream::sliceData() const {
  BitWriter out;
  std::vector<std::size_t> rowEnds;
  const int ctb = 1 << log2Ctb;
  const int columns = (width + ctb - 1) / ctb;
  const int rows = (height + ctb - 1) / ctb;
  const int blockColumns = width >> log2MinBlock;
  // The coding-tree depth of every minimum block coded so far, plus one.
  std::vector<std::uint8_t> depths(std::size_t(blockColumns) * (height >> log2MinBlock));
  const auto codedDepth = [&](int x, int y) -> int {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return depths[std::size_t(y >> log2MinBlock) * blockColumns + (x >> log2MinBlock)];
  };
  // A spatial merge candidate of the block at (x0, y0): a coded neighbour
  // outside the block's merge region.
  const auto candidate = [&](int x0, int y0, int x, int y) {
    return codedDepth(x, y) != 0 && ((x0 >> log2MergeRegion) != (x >> log2MergeRegion) ||
                                     (y0 >> log2MergeRegion) != (y >> log2MergeRegion));
  };
  const int sliceQp = initQp;
  SkipContexts contexts = initialContexts(sliceQp);
  SkipContexts afterSecond = contexts;
  auto coder = std::make_unique<ArithmeticCoder>(out);

  const auto codeTree = [&](auto& self, int x0, int y0, int log2Size, int depth) -> void {
    const int size = 1 << log2Size;
    if (x0 + size <= width && y0 + size <= height) {
      if (log2Size > log2MinBlock) {
        const int increment = (codedDepth(x0 - 1, y0) > depth + 1 ? 1 : 0) +
                              (codedDepth(x0, y0 - 1) > depth + 1 ? 1 : 0);
        coder->decision(contexts.split[std::size_t(increment)], 0);
      }
      // Every neighbour coded is skipped too.
      const int skipIncrement =
          (codedDepth(x0 - 1, y0) != 0 ? 1 : 0) + (codedDepth(x0, y0 - 1) != 0 ? 1 : 0);
      coder->decision(contexts.skip[std::size_t(skipIncrement)], 1);
      // The first candidate: a neighbour's zero motion where there is one
      // (A1, B1, B0, A0, B2); otherwise it is the reference's motion at
      // this place, and the zero candidate behind it is taken.
      const bool spatial =
          candidate(x0, y0, x0 - 1, y0 + size - 1) || candidate(x0, y0, x0 + size - 1, y0 - 1) ||
          candidate(x0, y0, x0 + size, y0 - 1) || candidate(x0, y0, x0 - 1, y0 + size) ||
          candidate(x0, y0, x0 - 1, y0 - 1);
      coder->decision(contexts.merge, spatial ? 0 : 1);
      for (int y = y0; y < y0 + size; y += 1 << log2MinBlock) {
        for (int x = x0; x < x0 + size; x += 1 << log2MinBlock)
          depths[std::size_t(y >> log2MinBlock) * blockColumns + (x >> log2MinBlock)] =
              static_cast<std::uint8_t>(depth + 1);
      }
      return;
    }
    // Over the edge: split without a flag.
    const int half = size / 2;
    self(self, x0, y0, log2Size - 1, depth + 1);
    if (x0 + half < width) self(self, x0 + half, y0, log2Size - 1, depth + 1);
    if (y0 + half < height) self(self, x0, y0 + half, log2Size - 1, depth + 1);
    if (x0 + half < width && y0 + half < height)
      self(self, x0 + half, y0 + half, log2Size - 1, depth + 1);
  };

  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      if (wavefronts && column == 0 && row > 0) {
        // Each row is a substream of its own, starting from the contexts
        // the row above had after its second unit.
        coder = std::make_unique<ArithmeticCoder>(out);
        contexts = columns > 1 ? afterSecond : initialContexts(sliceQp);
      }
      codeTree(codeTree, column * ctb, row * ctb, log2Ctb, 0);
      if (wavefronts && column == 1) afterSecond = contexts;
      const bool last = row == rows - 1 && column == columns - 1;
      coder->terminate(last);  // end_of_slice_segment_flag
      if (!last && wavefronts && column == columns - 1) {
        coder->terminate(true);  // end_of_subset_one_bit
        out.alignWithZeros();
        rowEnds.push_back(out.position() / 8);
      }
    }
  }
  out.alignWithZeros();
  SliceData data{out.take(), {}};
  // Every substream ends in a byte holding the coder's last one bit, so
  // each is escaped as it would be alone.
  std::size_t start = 0;
  for (const std::size_t end : rowEnds) {
    Bytes escaped;
    appendEscaped(Bytes(data.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                        data.bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                  escaped);
    data.entryPoints.push_back(escaped.size());
    start = end;
  }
  return data;
}

std::optional<HevcRepeatPictures> HevcRepeatPictures::forStream(ByteView sps, ByteView pps) {
  std::optional<Stream> stream = Stream::read(sps, pps);
  if (!stream) return std::nullopt;
  HevcRepeatPictures pictures;
  Stream::SliceData data = stream->sliceData();
  pictures.sliceData_ = std::move(data.bytes);
  pictures.entryPoints_ = std::move(data.entryPoints);
  pictures.stream_ = std::make_shared<const Stream>(std::move(*stream));
  return pictures;
}

std::optional<Bytes> HevcRepeatPictures::pass(ByteView unit) {
  if (unit.size() < 3) return Bytes(unit.begin(), unit.end());
  const int type = (unit[0] >> 1) & 0x3f;
  if (type >= kFirstNonVcl) return Bytes(unit.begin(), unit.end());
  if (type == kNalIdrWithLeading || type == kNalIdrNoLeading) {
    encoded_ = {{0, 0}};
    encoderKept_.clear();
    kept_.clear();
    sent_ = 0;
    repeatsSinceEncoded_ = 0;
    ready_ = true;
    return Bytes(unit.begin(), unit.end());
  }
  // What cannot be read goes out as it is while no repeat went out since
  // the last IDR; repeats then wait for the next one.
  const auto unreadable = [&]() -> std::optional<Bytes> {
    const bool moved = ready_ && encoded_.size() > 1;
    ready_ = false;
    if (moved) return std::nullopt;
    return Bytes(unit.begin(), unit.end());
  };
  if (type >= kFirstReserved || !ready_) return unreadable();

  const Stream& s = *stream_;
  const Bytes rbsp = unescaped(unit.subspan(2));
  const std::optional<Stream::Slice> slice = s.readSlice(rbsp);
  const std::int64_t own = encoded_.back().own + 1;
  const int mask = (1 << s.pocBits) - 1;
  // Each of the encoder's pictures follows its last one.
  if (!slice || slice->poc != static_cast<int>(own & mask)) return unreadable();
  const std::int64_t sent = own * spacing();

  // Its references, as the pictures went out; each must still be held.
  std::vector<std::int64_t> references;
  std::vector<ReferenceSet::Entry> moved;
  for (const ReferenceSet::Entry& entry : slice->references) {
    const auto found = std::find_if(encoded_.begin(), encoded_.end(),
                                    [&](const Encoded& e) { return e.own == own + entry.delta; });
    if (found == encoded_.end()) return unreadable();
    const bool held =
        found->sent == sent_ || std::find(kept_.begin(), kept_.end(), found->sent) != kept_.end();
    if (!held) return unreadable();
    references.push_back(found->sent);
    moved.push_back({static_cast<int>(found->sent - sent), entry.used});
  }
  sent_ = sent;
  kept_ = references;
  encoderKept_ = references;
  encoded_.push_back({own, sent});
  if (encoded_.size() > kRememberedPictures) encoded_.erase(encoded_.begin());
  repeatsSinceEncoded_ = 0;

  BitWriter header;
  copyBits(rbsp, 0, slice->pocAt, header);
  header.bits(static_cast<unsigned>(sent & mask), s.pocBits);
  s.writeReferences(header, moved);
  copyBits(rbsp, slice->referencesEnd, slice->alignmentAt, header);
  header.alignWithOne();
  Bytes rewritten = header.take();
  const std::size_t dataAt = (slice->alignmentAt + 8) / 8;
  rewritten.insert(rewritten.end(), rbsp.begin() + static_cast<std::ptrdiff_t>(dataAt), rbsp.end());
  Bytes out(unit.begin(), unit.begin() + 2);
  appendEscaped(rewritten, out);
  return out;
}

int HevcRepeatPictures::spacing() const {
  return std::min(kLargestSpacing, (1 << stream_->pocBits) / 4);
}

bool HevcRepeatPictures::ready() const { return ready_ && repeatsSinceEncoded_ < spacing() - 1; }

Bytes HevcRepeatPictures::repeat() {
  const Stream& s = *stream_;
  const std::int64_t encoder = encoded_.back().sent;
  ++sent_;
  ++repeatsSinceEncoded_;
  // The encoder's last picture and the ones it kept, the newest as many as
  // the decoder holds beside the repeat: all its next picture can refer to.
  std::vector<std::int64_t> held = encoderKept_;
  held.push_back(encoder);
  std::sort(held.begin(), held.end(), std::greater<>());
  held.resize(std::clamp<std::size_t>(s.pictureBuffer - 1, 1, held.size()));
  std::vector<ReferenceSet::Entry> references;
  for (const std::int64_t poc : held)
    references.push_back({static_cast<int>(poc - sent_), poc == encoder});
  kept_ = held;
  BitWriter header;
  s.writeHeader(header, static_cast<int>(sent_ & ((1 << s.pocBits) - 1)), references, entryPoints_);
  Bytes rbsp = header.take();
  rbsp.insert(rbsp.end(), sliceData_.begin(), sliceData_.end());
  Bytes out(kTrailingReferenceHeader.begin(), kTrailingReferenceHeader.end());
  appendEscaped(rbsp, out);
  return out;
}

}  // namespace hx::video
