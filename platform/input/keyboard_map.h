#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hx {

// The local X keyboard map: which key symbols each keycode carries. A viewer
// names a pressed key by its first, unshifted symbol, so Shift+1 is the key
// "1" whatever it types.
class KeyboardMap {
 public:
  // The map of `display` (DISPLAY when empty) as it is now; nothing when the
  // display cannot be reached or its map read.
  static std::optional<KeyboardMap> read(const std::string& display = "");

  // The keycode's unshifted symbol, a letter in lower case; nothing for a
  // keycode that carries none.
  std::optional<std::uint32_t> unshifted(std::uint32_t keycode) const;

 private:
  std::uint32_t firstKeycode_ = 0;
  std::size_t perKeycode_ = 0;
  std::vector<std::uint32_t> symbols_;
};

}  // namespace hx
