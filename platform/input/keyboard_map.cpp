#include "platform/input/keyboard_map.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace hx {
namespace {

constexpr std::uint32_t kNoSymbol = 0;

}  // namespace

std::optional<KeyboardMap> KeyboardMap::read(const std::string& display) {
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
      xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr), &xcb_disconnect);
  if (xcb_connection_has_error(connection.get()) != 0) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  const int count = setup->max_keycode - setup->min_keycode + 1;
  const std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> mapping(
      xcb_get_keyboard_mapping_reply(
          connection.get(),
          xcb_get_keyboard_mapping(connection.get(), setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr),
      &std::free);
  if (!mapping || mapping->keysyms_per_keycode == 0) return std::nullopt;
  KeyboardMap map;
  map.firstKeycode_ = setup->min_keycode;
  map.perKeycode_ = mapping->keysyms_per_keycode;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
  map.symbols_.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
  return map;
}

std::optional<std::uint32_t> KeyboardMap::unshifted(std::uint32_t keycode) const {
  if (keycode < firstKeycode_) return std::nullopt;
  const std::size_t at = (keycode - firstKeycode_) * perKeycode_;
  if (at >= symbols_.size() || symbols_[at] == kNoSymbol) return std::nullopt;
  std::uint32_t symbol = symbols_[at];
  // A letter listed alone, in upper case, stands for both cases.
  if (symbol >= 'A' && symbol <= 'Z') symbol += 'a' - 'A';
  return symbol;
}

}  // namespace hx
