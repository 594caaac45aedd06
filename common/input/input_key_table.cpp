#include "common/input/input_key_table.h"

#include <array>
#include <utility>

namespace hx::InputKeyTable {
namespace {

constexpr std::array<std::pair<std::uint16_t, std::uint32_t>, kEntryCount> kKeyTable = [] {
  std::array<std::pair<std::uint16_t, std::uint32_t>, kEntryCount> t{};
  std::size_t n = 0;
  const auto add = [&](std::uint16_t usage, std::uint32_t sym) { t[n++] = {usage, sym}; };
  for (std::uint16_t u = 4; u <= 29; ++u) add(u, 0x61 + (u - 4));
  for (std::uint16_t u = 30; u <= 38; ++u) add(u, 0x31 + (u - 30));
  add(39, 0x30);
  constexpr std::uint32_t kRow40To57[] = {0xff0d, 0xff1b, 0xff08, 0xff09, 0x20, 0x2d, 0x3d, 0x5b, 0x5d,
                                          0x5c,   0x5c,   0x3b,   0x27,   0x60, 0x2c, 0x2e, 0x2f, 0xffe5};
  for (std::uint16_t u = 40; u <= 57; ++u) add(u, kRow40To57[u - 40]);
  for (std::uint16_t u = 58; u <= 69; ++u) add(u, 0xffbe + (u - 58));
  constexpr std::uint32_t kRow73To82[] = {0xff63, 0xff50, 0xff55, 0xffff, 0xff57,
                                          0xff56, 0xff53, 0xff51, 0xff54, 0xff52};
  for (std::uint16_t u = 73; u <= 82; ++u) add(u, kRow73To82[u - 73]);
  constexpr std::uint32_t kRow84To88[] = {0xffaf, 0xffaa, 0xffad, 0xffab, 0xff8d};
  for (std::uint16_t u = 84; u <= 88; ++u) add(u, kRow84To88[u - 84]);
  for (std::uint16_t u = 89; u <= 97; ++u) add(u, 0xffb1 + (u - 89));
  add(98, 0xffb0);
  add(99, 0xffae);
  constexpr std::uint32_t kModifierRow[] = {0xffe3, 0xffe1, 0xffe9, 0xffeb, 0xffe4, 0xffe2, 0xffea, 0xffec};
  for (std::uint16_t u = 224; u <= 231; ++u) add(u, kModifierRow[u - 224]);
  return t;
}();

}  // namespace

std::optional<std::uint32_t> keysym(std::uint16_t usage) {
  for (const auto& [u, sym] : kKeyTable) {
    if (u == usage) return sym;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> hidUsage(std::uint32_t sym) {
  for (const auto& [u, s] : kKeyTable) {
    if (s == sym) return u;
  }
  return std::nullopt;
}

bool changesFlags(std::uint16_t usage) { return usage == 57 || (usage >= 224 && usage <= 231); }

}  // namespace hx::InputKeyTable
