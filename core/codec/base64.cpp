#include "core/codec/base64.h"

#include <array>
#include <cstring>

namespace hx {
namespace {

constexpr std::string_view standardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverseTable(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto standardReverse = reverseTable(standardAlphabet);

// The trailing "=" of standard text, at most two: a third is a symbol the
// alphabet lacks.
std::size_t paddingOf(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return padding;
}

// Sixteen bytes side by side (SSE2 or NEON, as the compiler has them): the
// relay checks every payload it routes, some kilobytes each.
using Block = unsigned char __attribute__((vector_size(16)));

// All-ones in every lane outside the standard alphabet. A range is one
// unsigned comparison: byte - low wraps past (high - low) below low.
Block outsideStandardAlphabet(const char* at) {
  Block b;
  std::memcpy(&b, at, sizeof b);
  const auto in = [&b](unsigned char low, unsigned char high) {
    return static_cast<Block>(static_cast<Block>(b - low) <=
                              static_cast<unsigned char>(high - low));
  };
  // '/' (0x2F) sits just below the digits, '+' (0x2B) alone.
  const Block inside = in('A', 'Z') | in('a', 'z') | in('/', '9') | static_cast<Block>(b == '+');
  return ~inside;
}

bool anyLane(Block lanes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols; `text` holds no '='.
std::optional<Bytes> decodeSymbols(std::string_view text, const std::array<std::int8_t, 256>& rev) {
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that every byte string has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, standardAlphabet, true);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  return decodeSymbols(text.substr(0, text.size() - paddingOf(text)), standardReverse);
}

bool isCanonicalBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  const std::size_t padding = paddingOf(text);
  const std::size_t symbols = text.size() - padding;
  // Every byte checked, the verdict read once at the end.
  Block outside{};
  std::size_t at = 0;
  for (; at + sizeof(Block) <= symbols; at += sizeof(Block)) {
    outside |= outsideStandardAlphabet(text.data() + at);
  }
  if (anyLane(outside)) return false;
  std::int8_t any = 0;
  for (; at < symbols; ++at) any |= standardReverse[static_cast<unsigned char>(text[at])];
  if (any < 0) return false;
  if (padding == 0) return true;
  // Whole blocks with at most two "=" leave a symbol before them, whose bits
  // under the padding are zero as in the decoder.
  const std::int8_t last = standardReverse[static_cast<unsigned char>(text[symbols - 1])];
  return (last & (padding == 2 ? 0x0F : 0x03)) == 0;
}

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, urlSafeAlphabet, false);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
  // Back to the standard alphabet, padded to whole blocks, then the strict
  // standard decoder: padded text and "+" or "/" therefore pass as well, while
  // white space, stray characters and impossible lengths fail.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base64Decode(standard);
}

}  // namespace hx
