#pragma once

// Bits of coded video as the repeat pictures read and write them: NAL
// payloads without their emulation prevention, bit by bit and in Exp-Golomb
// codes, and the CABAC arithmetic coder with its context variables, the
// same engine in H.264 and HEVC.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/base/bytes.h"

namespace hx::video {

// A NAL unit's payload without its emulation prevention bytes, and back.
Bytes unescaped(ByteView data);
void appendEscaped(const Bytes& rbsp, Bytes& out);

// Reads bits of an RBSP; past the end it reads zeros and is no longer ok.
class BitReader {
 public:
  explicit BitReader(const Bytes& data) : data_(data) {}

  unsigned bit() {
    if (position_ >= data_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const unsigned value = (data_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return value;
  }
  unsigned bits(int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  bool flag() { return bit() != 0; }
  void skip(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bit();
  }
  // ue(v)
  unsigned code() {
    int zeros = 0;
    while (bit() == 0) {
      if (!ok_ || ++zeros > 16) {
        ok_ = false;
        return 0;
      }
    }
    return (1u << zeros) - 1 + bits(zeros);
  }
  // se(v)
  int signedCode() {
    const unsigned k = code();
    return (k & 1u) != 0 ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
  }

  std::size_t position() const { return position_; }
  bool ok() const { return ok_; }

 private:
  const Bytes& data_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void bit(unsigned value) {
    if (used_ == 0) bytes_.push_back(0);
    if (value != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> used_);
    used_ = (used_ + 1) % 8;
  }
  void bits(unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  void code(unsigned value) {
    const unsigned coded = value + 1;
    int length = 0;
    while ((coded >> (length + 1)) != 0) ++length;
    bits(0, length);
    bits(coded, length + 1);
  }
  void signedCode(int value) {
    code(value > 0 ? static_cast<unsigned>(2 * value - 1) : static_cast<unsigned>(-2 * value));
  }
  void alignWithZeros() {
    while (used_ != 0) bit(0);
  }
  void alignWithOnes() {
    while (used_ != 0) bit(1);
  }
  // byte_alignment(): a one, then zeros.
  void alignWithOne() {
    bit(1);
    alignWithZeros();
  }

  // Bits written so far.
  std::size_t position() const {
    return bytes_.size() * 8 - (used_ == 0 ? 0 : std::size_t(8 - used_));
  }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  int used_ = 0;
};

// Copies bits [from, to) of `source` to `out`.
void copyBits(const Bytes& source, std::size_t from, std::size_t to, BitWriter& out);

// A context variable: its probability state and most probable bin.
struct Context {
  std::uint8_t state = 0;
  std::uint8_t mostProbable = 0;

  // Initialised from the slope and offset of its table row at a slice QP.
  static Context initialised(int slope, int offset, int sliceQp);
};

// The arithmetic coder, writing into `out` from where it stands.
class ArithmeticCoder {
 public:
  explicit ArithmeticCoder(BitWriter& out) : out_(out) {}

  void decision(Context& context, unsigned bin);
  // A terminating bin; a one flushes the coder, its last bit the stop or
  // alignment bit that follows.
  void terminate(bool bin);

 private:
  void renormalise();
  void put(unsigned value);

  BitWriter& out_;
  unsigned low_ = 0;
  unsigned range_ = 510;
  int outstanding_ = 0;
  bool first_ = true;
};

}  // namespace hx::video
