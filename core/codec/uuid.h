#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hx {

// A 128-bit identifier. Written as 36 characters, hyphenated, upper-case digits.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) identifier from the system's secure random source
  // (fetched in batches per thread; a forked child never repeats its parent's).
  static Uuid random();
  // Reads the hyphenated form in either case; nothing for any other text.
  static std::optional<Uuid> parse(std::string_view text);

  std::string toString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// The creation time in milliseconds since 1970 that a version-7 UUID text
// carries in its first 48 bits (Codex's thread ids): the text without its
// hyphens must be 32 characters with "7" as the 13th, and the time must lie
// after 2020-01-01. Nothing otherwise.
std::optional<std::int64_t> uuidV7TimestampMs(std::string_view text);

}  // namespace hx

template <>
struct std::hash<hx::Uuid> {
  std::size_t operator()(const hx::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
