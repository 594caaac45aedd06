#pragma once

#include <cstdint>
#include <optional>

namespace hx::InputKeyTable {

// The keys a remote device can press, from their USB HID keyboard usage (page
// 7) to the X key symbol the desktop's keyboard map resolves to a keycode.
// The symbol names the key by what it types on a US layout, so the key
// produces what the host's own layout puts on that key for letters, digits
// and punctuation present on both:
//
//   usages   keys                                   key symbols
//   4-29     letters a-z                            a ... z (0x61-0x7a)
//   30-39    digits 1-9, 0                          1 ... 9, 0
//   40-57    Return, Escape, Backspace, Tab, Space, Return, Escape, BackSpace, Tab, space,
//            minus, equals, left bracket, right     minus, equal, bracketleft, bracketright,
//            bracket, backslash, non-US hash,       backslash, backslash,
//            semicolon, quote, grave, comma,        semicolon, apostrophe, grave, comma,
//            period, slash, Caps Lock               period, slash, Caps_Lock
//   58-69    F1-F12                                 F1 ... F12
//   73-82    Insert, Home, Page Up, Delete Forward, Insert, Home, Prior, Delete, End, Next,
//            End, Page Down, Right, Left, Down, Up  Right, Left, Down, Up
//   84-99    keypad divide, multiply, minus, plus,  KP_Divide, KP_Multiply, KP_Subtract, KP_Add,
//            Enter, 1-9, 0, decimal point           KP_Enter, KP_1 ... KP_9, KP_0, KP_Decimal
//   224-231  left Control, Shift, Option, Command,  Control_L, Shift_L, Alt_L, Super_L,
//            right Control, Shift, Option, Command  Control_R, Shift_R, Alt_R, Super_R
//
// 100 entries. Usages 0-3, 70-72, 83 and 100-223 have none and are never
// posted. Both 49 and 50 give backslash. Option is Alt and Command is Super
// (the "Windows" key), as the usages name them. The keypad digits sit on the
// keypad keys, so the host's Num Lock decides between digit and movement.
inline constexpr std::size_t kEntryCount = 100;

// The key symbol for a usage, or nothing for a usage without an entry.
std::optional<std::uint32_t> keysym(std::uint16_t usage);
// The usage whose entry holds `keysym`; for backslash either of the two.
std::optional<std::uint16_t> hidUsage(std::uint32_t keysym);
// Caps Lock (57) and the eight modifiers (224-231): posted as changes of the
// modifier flags rather than as typing keys.
bool changesFlags(std::uint16_t usage);

// Key symbols the injector posts itself.
inline constexpr std::uint32_t kKeysymC = 0x63;
inline constexpr std::uint32_t kKeysymControlL = 0xffe3;
inline constexpr std::uint32_t kKeysymSuperL = 0xffeb;

}  // namespace hx::InputKeyTable
