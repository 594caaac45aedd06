#include "core/codec/uuid.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/base/random.h"

namespace hx {
namespace {

// Bumped in a forked child: the child's copy of a thread's unused random
// bytes is also still in the parent, so it must not hand them out again.
std::atomic<unsigned> forkGeneration{0};

// Identifiers are made per message, and one getrandom call each was a
// system call per packet sent. The bytes still come from the kernel's secure
// source, fetched 32 identifiers at a time for each thread.
class RandomIdentifierBytes {
 public:
  void take(std::span<std::uint8_t, 16> out) {
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (used_ == pool_.size() || generation != generation_) {
      fillRandom(pool_);
      used_ = 0;
      generation_ = generation;
    }
    std::memcpy(out.data(), pool_.data() + used_, out.size());
    // What was handed out does not stay behind in memory.
    std::memset(pool_.data() + used_, 0, out.size());
    used_ += out.size();
  }

 private:
  std::array<std::uint8_t, 512> pool_{};
  std::size_t used_ = pool_.size();
  unsigned generation_ = 0;
};

void takeIdentifierBytes(std::span<std::uint8_t, 16> out) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  });
  thread_local RandomIdentifierBytes bytes;
  bytes.take(out);
}

}  // namespace

Uuid Uuid::random() {
  std::array<std::uint8_t, 16> bytes{};
  takeIdentifierBytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // Stored lines and packets carry many identifiers: each character is one
  // table look-up, the digits' places fixed.
  static constexpr auto digitValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
      values['a' + c] = static_cast<std::int8_t>(10 + c);
      values['A' + c] = static_cast<std::int8_t>(10 + c);
    }
    return values;
  }();
  static constexpr std::array<std::uint8_t, 16> digitPairAt = {0,  2,  4,  6,  9,  11, 14, 16,
                                                               19, 21, 24, 26, 28, 30, 32, 34};
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  int invalid = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = digitValues[static_cast<unsigned char>(text[digitPairAt[i]])];
    const int lo = digitValues[static_cast<unsigned char>(text[digitPairAt[i] + 1])];
    invalid |= hi | lo;
    bytes[i] = static_cast<std::uint8_t>(((hi & 0x0F) << 4) | (lo & 0x0F));
  }
  if (invalid < 0) return std::nullopt;
  return Uuid(bytes);
}

std::string Uuid::toString() const {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hexDigits[bytes_[i] >> 4]);
    s.push_back(hexDigits[bytes_[i] & 0x0F]);
  }
  return s;
}

std::optional<std::int64_t> uuidV7TimestampMs(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 32 || digits[12] != '7') return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    const char c = digits[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  // 2020-01-01T00:00:00Z: anything earlier is no time a thread was made.
  constexpr std::int64_t kStartOf2020Ms = 1577836800000;
  if (value <= kStartOf2020Ms) return std::nullopt;
  return value;
}

}  // namespace hx
