#include "platform/video/coded_bits.h"

#include <algorithm>

namespace hx::video {
namespace {

// rangeTabLps and transIdxLps of the CABAC engine.
constexpr std::uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};
constexpr std::uint8_t kTransitionAfterLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

}  // namespace

Bytes unescaped(ByteView data) {
  Bytes out;
  out.reserve(data.size());
  int zeros = 0;
  for (const std::uint8_t byte : data) {
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

void appendEscaped(const Bytes& rbsp, Bytes& out) {
  int zeros = 0;
  for (const std::uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

void copyBits(const Bytes& source, std::size_t from, std::size_t to, BitWriter& out) {
  for (std::size_t at = from; at < to; ++at) out.bit((source[at / 8] >> (7 - at % 8)) & 1u);
}

Context Context::initialised(int slope, int offset, int sliceQp) {
  const int state = std::clamp(((slope * std::clamp(sliceQp, 0, 51)) >> 4) + offset, 1, 126);
  if (state <= 63) return {static_cast<std::uint8_t>(63 - state), 0};
  return {static_cast<std::uint8_t>(state - 64), 1};
}

void ArithmeticCoder::decision(Context& context, unsigned bin) {
  const unsigned lps = kRangeLps[context.state][(range_ >> 6) & 3];
  range_ -= lps;
  if (bin != context.mostProbable) {
    low_ += range_;
    range_ = lps;
    if (context.state == 0) context.mostProbable = 1 - context.mostProbable;
    context.state = kTransitionAfterLps[context.state];
  } else if (context.state < 62) {
    ++context.state;
  }
  renormalise();
}

void ArithmeticCoder::terminate(bool bin) {
  range_ -= 2;
  if (!bin) return renormalise();
  low_ += range_;
  range_ = 2;
  renormalise();
  put((low_ >> 9) & 1u);
  out_.bits(((low_ >> 7) & 3u) | 1u, 2);
}

void ArithmeticCoder::renormalise() {
  while (range_ < 256) {
    if (low_ < 256) {
      put(0);
    } else if (low_ >= 512) {
      low_ -= 512;
      put(1);
    } else {
      low_ -= 256;
      ++outstanding_;
    }
    range_ <<= 1;
    low_ <<= 1;
  }
}

void ArithmeticCoder::put(unsigned value) {
  if (first_) {
    first_ = false;
  } else {
    out_.bit(value);
  }
  for (; outstanding_ > 0; --outstanding_) out_.bit(1 - value);
}

}  // namespace hx::video
