#include "platform/input/xtest_event_sink.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime/log.h"

namespace hx::input {
namespace {

const Logger kXTestLog("input");

constexpr xcb_keysym_t kNoSymbol = 0;
constexpr xcb_keysym_t kShiftL = 0xffe1;
constexpr xcb_keysym_t kShiftR = 0xffe2;
constexpr xcb_keysym_t kControlL = 0xffe3;
constexpr xcb_keysym_t kControlR = 0xffe4;
constexpr xcb_keysym_t kCapsLockSym = 0xffe5;
constexpr xcb_keysym_t kAltL = 0xffe9;
constexpr xcb_keysym_t kAltR = 0xffea;
constexpr xcb_keysym_t kSuperL = 0xffeb;
constexpr xcb_keysym_t kSuperR = 0xffec;
constexpr xcb_keysym_t kReturnSym = 0xff0d;
constexpr xcb_keysym_t kTabSym = 0xff09;
constexpr xcb_keysym_t kBackSpaceSym = 0xff08;
// Keysyms for Unicode characters outside Latin-1 are the code point plus this.
constexpr xcb_keysym_t kUnicodeKeysymBase = 0x01000000;

// X's core buttons.
constexpr xcb_button_t kXButtonLeft = 1;
constexpr xcb_button_t kXButtonMiddle = 2;
constexpr xcb_button_t kXButtonRight = 3;
constexpr xcb_button_t kXWheelUp = 4;
constexpr xcb_button_t kXWheelDown = 5;
constexpr xcb_button_t kXWheelLeft = 6;
constexpr xcb_button_t kXWheelRight = 7;

struct ModifierKeys {
  KeyModifiers member;
  xcb_keysym_t left;
  xcb_keysym_t right;
};
// The modifiers a remote user's flags can ask for, and the keys that hold
// them. Caps Lock is missing on purpose: it is a lock, not a held key.
constexpr std::array kHeldModifiers{
    ModifierKeys{KeyModifiers::shift, kShiftL, kShiftR},
    ModifierKeys{KeyModifiers::control, kControlL, kControlR},
    ModifierKeys{KeyModifiers::option, kAltL, kAltR},
    ModifierKeys{KeyModifiers::command, kSuperL, kSuperR},
};

bool isHeldModifierSym(xcb_keysym_t sym) {
  for (const auto& m : kHeldModifiers) {
    if (sym == m.left || sym == m.right) return true;
  }
  return false;
}

xcb_keysym_t keysymForCodePoint(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
      return kReturnSym;
    case U'\t':
      return kTabSym;
    case U'\b':
      return kBackSpaceSym;
    default:
      break;
  }
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return kUnicodeKeysymBase + cp;
}

// Code points of UTF-16 text; unpaired surrogates are skipped.
std::vector<char32_t> codePoints(const std::u16string& text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
        out.push_back(0x10000 + ((char32_t(unit) - 0xd800) << 10) + (char32_t(text[i + 1]) - 0xdc00));
        ++i;
      }
      continue;
    }
    if (unit >= 0xdc00 && unit <= 0xdfff) continue;
    out.push_back(unit);
  }
  return out;
}

xcb_button_t xButton(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return kXButtonLeft;
    case MouseButton::right:
      return kXButtonRight;
    case MouseButton::other:
      return kXButtonMiddle;
  }
  return kXButtonMiddle;
}

std::int16_t toRootCoordinate(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

struct KeyPlace {
  xcb_keycode_t keycode = 0;
  // 0: typed without Shift; 1: typed with Shift.
  int column = 0;
};

}  // namespace

struct XTestEventSink::State {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_keycode_t minKeycode = 0;
  xcb_keycode_t maxKeycode = 0;
  int symsPerKeycode = 0;
  std::vector<xcb_keysym_t> keymap;
  std::unordered_map<xcb_keysym_t, KeyPlace> places;
  // Keycodes without symbols when the sink opened, lent to characters the
  // map lacks; `lent` says which character each one types now.
  std::vector<xcb_keycode_t> spare;
  std::map<xcb_keycode_t, xcb_keysym_t> lent;
  std::size_t nextSpare = 0;
  // Keys and buttons this sink holds down.
  std::vector<xcb_keycode_t> keysDown;
  std::set<xcb_button_t> buttonsDown;
  int wheelRemainderX = 0;
  int wheelRemainderY = 0;

  ~State() {
    if (connection) xcb_disconnect(connection);
  }

  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(connection, type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x, y, 0);
  }

  void loadKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    minKeycode = setup->min_keycode;
    maxKeycode = setup->max_keycode;
    const int count = maxKeycode - minKeycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, minKeycode, static_cast<std::uint8_t>(count)), nullptr);
    keymap.clear();
    places.clear();
    if (!reply) return;
    symsPerKeycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keymap.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    // The unshifted place wins over the shifted one, and the lowest keycode
    // over a higher one: the main block's key rather than a keypad twin.
    for (int column = std::min(symsPerKeycode, 2) - 1; column >= 0; --column) {
      for (int k = count - 1; k >= 0; --k) {
        const xcb_keysym_t sym = keymap[std::size_t(k) * symsPerKeycode + column];
        if (sym != kNoSymbol) places[sym] = {static_cast<xcb_keycode_t>(minKeycode + k), column};
      }
    }
  }

  void findSpareKeycodes() {
    for (int k = maxKeycode - minKeycode; k >= 0; --k) {
      bool empty = true;
      for (int c = 0; c < symsPerKeycode; ++c) {
        if (keymap[std::size_t(k) * symsPerKeycode + c] != kNoSymbol) empty = false;
      }
      if (empty) spare.push_back(static_cast<xcb_keycode_t>(minKeycode + k));
    }
  }

  // Picks up keyboard-map changes made by others (a layout switch) before a
  // key is looked up.
  void drainEvents() {
    bool reload = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
        const auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
        if (mapping->request == XCB_MAPPING_KEYBOARD) reload = true;
      }
      std::free(event);
    }
    if (reload) loadKeymap();
  }

  std::optional<KeyPlace> place(xcb_keysym_t sym) const {
    const auto found = places.find(sym);
    if (found == places.end()) return std::nullopt;
    return found->second;
  }

  xcb_keysym_t unshiftedSym(xcb_keycode_t keycode) const {
    const std::size_t at = std::size_t(keycode - minKeycode) * std::size_t(symsPerKeycode);
    return keycode >= minKeycode && at < keymap.size() ? keymap[at] : kNoSymbol;
  }

  bool isDown(xcb_keycode_t keycode) const {
    return std::find(keysDown.begin(), keysDown.end(), keycode) != keysDown.end();
  }

  void press(xcb_keycode_t keycode) {
    fake(XCB_KEY_PRESS, keycode);
    if (!isDown(keycode)) keysDown.push_back(keycode);
  }

  void release(xcb_keycode_t keycode) {
    fake(XCB_KEY_RELEASE, keycode);
    std::erase(keysDown, keycode);
  }

  bool modifierHeld(const ModifierKeys& m) const {
    for (xcb_keycode_t keycode : keysDown) {
      const xcb_keysym_t sym = unshiftedSym(keycode);
      if (sym == m.left || sym == m.right) return true;
    }
    return false;
  }

  // Presses the modifier keys `flags` asks for and the user does not hold;
  // returns them so that they can be let go right after the event.
  std::vector<xcb_keycode_t> pressMissingModifiers(KeyModifiers flags) {
    std::vector<xcb_keycode_t> pressed;
    for (const auto& m : kHeldModifiers) {
      if (!flags.contains(m.member) || modifierHeld(m)) continue;
      if (const auto p = place(m.left)) {
        fake(XCB_KEY_PRESS, p->keycode);
        pressed.push_back(p->keycode);
      }
    }
    return pressed;
  }

  void releaseTemporary(const std::vector<xcb_keycode_t>& pressed) {
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
  }

  void motion(const DesktopPoint& at) { fake(XCB_MOTION_NOTIFY, 0, toRootCoordinate(at.x), toRootCoordinate(at.y)); }

  void click(xcb_button_t button, int times) {
    for (int i = 0; i < times; ++i) {
      fake(XCB_BUTTON_PRESS, button);
      fake(XCB_BUTTON_RELEASE, button);
    }
  }

  // Whole wheel steps out of `pixels` plus what was left over before.
  static int wheelSteps(int& remainder, std::int32_t pixels) {
    const long long total = static_cast<long long>(remainder) + pixels;
    const long long steps = total / kPixelsPerWheelStep;
    remainder = static_cast<int>(total - steps * kPixelsPerWheelStep);
    return static_cast<int>(std::clamp(steps, -100000LL, 100000LL));
  }

  // A keycode that types `sym`: the map's own key, or a spare keycode bound
  // to it now. Nothing when the map lacks it and no spare keycode exists.
  std::optional<KeyPlace> placeForTyping(xcb_keysym_t sym) {
    if (auto p = place(sym)) return p;
    if (spare.empty() || symsPerKeycode == 0) return std::nullopt;
    const xcb_keycode_t keycode = spare[nextSpare];
    nextSpare = (nextSpare + 1) % spare.size();
    std::vector<xcb_keysym_t> row(std::size_t(symsPerKeycode), kNoSymbol);
    // Both columns, so that a Shift held by anyone still types the character.
    row[0] = sym;
    if (row.size() > 1) row[1] = sym;
    xcb_change_keyboard_mapping(connection, 1, keycode, static_cast<std::uint8_t>(symsPerKeycode), row.data());
    if (const auto old = lent.find(keycode); old != lent.end()) places.erase(old->second);
    lent[keycode] = sym;
    std::copy(row.begin(), row.end(), keymap.begin() + std::ptrdiff_t(keycode - minKeycode) * symsPerKeycode);
    places[sym] = {keycode, 0};
    return places[sym];
  }

  void returnSpareKeycodes() {
    if (lent.empty()) return;
    const std::vector<xcb_keysym_t> empty(std::size_t(symsPerKeycode), kNoSymbol);
    for (const auto& [keycode, sym] : lent) {
      xcb_change_keyboard_mapping(connection, 1, keycode, static_cast<std::uint8_t>(symsPerKeycode), empty.data());
    }
    lent.clear();
  }

  bool capsLockOn() {
    auto* reply = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    if (!reply) return false;
    const bool on = (reply->mask & XCB_MOD_MASK_LOCK) != 0;
    std::free(reply);
    return on;
  }

  void type(const std::u16string& text) {
    const auto characters = codePoints(text);
    if (characters.empty()) return;
    // Text ignores whatever modifiers are held: they are lifted for the
    // length of the string and pressed again after it, and Caps Lock is
    // turned off meanwhile.
    std::vector<xcb_keycode_t> lifted;
    for (xcb_keycode_t keycode : keysDown) {
      if (isHeldModifierSym(unshiftedSym(keycode))) lifted.push_back(keycode);
    }
    for (xcb_keycode_t keycode : lifted) fake(XCB_KEY_RELEASE, keycode);
    const auto capsLock = capsLockOn() ? place(kCapsLockSym) : std::nullopt;
    if (capsLock) {
      fake(XCB_KEY_PRESS, capsLock->keycode);
      fake(XCB_KEY_RELEASE, capsLock->keycode);
    }
    const auto shift = place(kShiftL);
    for (char32_t cp : characters) {
      const auto p = placeForTyping(keysymForCodePoint(cp));
      if (!p) continue;
      const bool shifted = p->column == 1 && shift;
      if (shifted) fake(XCB_KEY_PRESS, shift->keycode);
      fake(XCB_KEY_PRESS, p->keycode);
      fake(XCB_KEY_RELEASE, p->keycode);
      if (shifted) fake(XCB_KEY_RELEASE, shift->keycode);
    }
    if (capsLock) {
      fake(XCB_KEY_PRESS, capsLock->keycode);
      fake(XCB_KEY_RELEASE, capsLock->keycode);
    }
    for (xcb_keycode_t keycode : lifted) fake(XCB_KEY_PRESS, keycode);
  }

  void apply(const PointerMoved& e) { motion(e.at); }

  void apply(const ButtonChanged& e) {
    const xcb_button_t button = xButton(e.button);
    // X keeps no held state for a button released twice; pressing twice is
    // a second press, which is what a peer that lost an up event meant.
    motion(e.at);
    if (!e.down && !buttonsDown.contains(button)) return;
    const auto modifiers = pressMissingModifiers(e.flags);
    fake(e.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
    if (e.down) {
      buttonsDown.insert(button);
    } else {
      buttonsDown.erase(button);
    }
    releaseTemporary(modifiers);
  }

  void apply(const WheelScrolled& e) {
    const int stepsY = wheelSteps(wheelRemainderY, e.pixelsY);
    const int stepsX = wheelSteps(wheelRemainderX, e.pixelsX);
    if (stepsY != 0 || stepsX != 0) {
      const auto modifiers = pressMissingModifiers(e.flags);
      click(stepsY > 0 ? kXWheelUp : kXWheelDown, std::abs(stepsY));
      click(stepsX > 0 ? kXWheelLeft : kXWheelRight, std::abs(stepsX));
      releaseTemporary(modifiers);
    }
    const bool gestureOver = e.scrollPhase == 4 || e.scrollPhase == 8 || e.momentumPhase == 3;
    if (gestureOver) wheelRemainderX = wheelRemainderY = 0;
  }

  void apply(const KeyChanged& e) {
    const auto p = place(e.keysym);
    if (!p) return;
    if (!e.down) {
      if (isDown(p->keycode)) release(p->keycode);
      return;
    }
    // A modifier already held stays one press: a second press would read as
    // a repeat of Shift to the desktop.
    if (isDown(p->keycode) && !e.autorepeat && isHeldModifierSym(e.keysym)) return;
    if (e.flagsChanged) {
      press(p->keycode);
      return;
    }
    const auto modifiers = pressMissingModifiers(e.flags);
    press(p->keycode);
    releaseTemporary(modifiers);
  }

  void apply(const TextTyped& e) {
    if (e.down) type(e.text);
  }

  void releaseEverything() {
    while (!keysDown.empty()) release(keysDown.back());
    for (xcb_button_t button : buttonsDown) fake(XCB_BUTTON_RELEASE, button);
    buttonsDown.clear();
  }
};

std::unique_ptr<XTestEventSink> XTestEventSink::open(const std::string& displayName) {
  auto state = std::make_unique<State>();
  int screenNumber = 0;
  state->connection = xcb_connect(displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(state->connection)) {
    throw InputSinkError("Cannot open the X display " + displayName + ".");
  }
  auto* version = xcb_test_get_version_reply(state->connection,
                                             xcb_test_get_version(state->connection, 2, 2), nullptr);
  if (!version) throw InputSinkError("The X display " + displayName + " has no XTEST extension.");
  std::free(version);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(state->connection));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) throw InputSinkError("The X display " + displayName + " has no such screen.");
  state->root = screens.data->root;
  state->loadKeymap();
  state->findSpareKeycodes();
  return std::unique_ptr<XTestEventSink>(new XTestEventSink(std::move(state)));
}

XTestEventSink::XTestEventSink(std::unique_ptr<State> state) : state_(std::move(state)) {}

XTestEventSink::~XTestEventSink() {
  state_->releaseEverything();
  state_->returnSpareKeycodes();
  sync();
}

void XTestEventSink::post(const InjectedEvent& event) {
  state_->drainEvents();
  std::visit([&](const auto& e) { state_->apply(e); }, event);
  xcb_flush(state_->connection);
}

DesktopPoint XTestEventSink::pointerLocation() {
  auto* reply = xcb_query_pointer_reply(state_->connection, xcb_query_pointer(state_->connection, state_->root), nullptr);
  if (!reply) return {};
  const DesktopPoint at{double(reply->root_x), double(reply->root_y)};
  std::free(reply);
  return at;
}

void XTestEventSink::sync() {
  std::free(xcb_get_input_focus_reply(state_->connection, xcb_get_input_focus(state_->connection), nullptr));
}

std::size_t XTestEventSink::spareKeycodeCount() const { return state_->spare.size(); }

InjectedInputSources XTestEventSink::sources() {
  xcb_connection_t* c = state_->connection;
  auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr);
  if (!version) return {};
  std::free(version);
  auto* client = xcb_input_xi_get_client_pointer_reply(c, xcb_input_xi_get_client_pointer(c, XCB_NONE), nullptr);
  if (!client) return {};
  const xcb_input_device_id_t masterPointer = client->deviceid;
  std::free(client);
  auto* devices = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
  if (!devices) return {};
  struct Device {
    xcb_input_device_id_t id;
    std::uint16_t type;
    xcb_input_device_id_t attachment;
    std::string name;
  };
  std::vector<Device> list;
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
    list.push_back({it.data->deviceid, it.data->type, it.data->attachment,
                    std::string(xcb_input_xi_device_info_name(it.data),
                                std::size_t(xcb_input_xi_device_info_name_length(it.data)))});
  }
  std::free(devices);
  xcb_input_device_id_t masterKeyboard = 0;
  for (const auto& d : list) {
    if (d.id == masterPointer) masterKeyboard = d.attachment;
  }
  const auto endsWith = [](std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
  };
  InjectedInputSources sources;
  for (const auto& d : list) {
    if (d.type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && d.attachment == masterPointer &&
        endsWith(d.name, " XTEST pointer")) {
      sources.pointer = d.id;
    }
    if (d.type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && d.attachment == masterKeyboard &&
        endsWith(d.name, " XTEST keyboard")) {
      sources.keyboard = d.id;
    }
  }
  if (sources.pointer == 0 || sources.keyboard == 0) kXTestLog.warning("no XTEST slave devices found");
  return sources;
}

}  // namespace hx::input
