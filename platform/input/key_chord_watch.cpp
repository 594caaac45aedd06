#include "platform/input/key_chord_watch.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <set>

#include "platform/runtime/log.h"

namespace hx::input {
namespace {

const Logger chordLog("input.chord");

constexpr std::uint32_t kEscapeKeysym = 0xff1b;
// The modifier bits of the chord as X desktops map them: Control, Mod1 (Alt)
// and Mod4 (Super).
constexpr std::uint32_t kChordModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// Bits that may be on as well: Shift, Caps Lock, Num Lock (Mod2), Mod3 and
// Scroll Lock (Mod5 where mapped).
constexpr std::uint32_t kOptionalModifiers[] = {XCB_MOD_MASK_SHIFT, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                               XCB_MOD_MASK_3, XCB_MOD_MASK_5};

template <class T>
struct Freed {
  T* p;
  ~Freed() { std::free(p); }
};

}  // namespace

struct KeyChordWatch::State {
  EventLoop* loop = nullptr;
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  std::uint8_t xinputOpcode = 0;
  std::uint32_t keycode = 0;
  std::set<std::uint16_t> ignored;
  std::function<void()> onChord;
  FdWatch watch;

  ~State() {
    watch.cancel();
    if (connection) xcb_disconnect(connection);
  }
};

std::unique_ptr<KeyChordWatch> KeyChordWatch::open(EventLoop& loop, const std::string& displayName,
                                                   std::function<void()> onChord) {
  auto state = std::make_unique<State>();
  state->loop = &loop;
  state->onChord = std::move(onChord);
  int screenNumber = 0;
  state->connection = xcb_connect(displayName.c_str(), &screenNumber);
  xcb_connection_t* c = state->connection;
  if (xcb_connection_has_error(c)) throw InputSinkError("Cannot open the X display " + displayName + ".");
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) throw InputSinkError("The X display " + displayName + " has no such screen.");
  state->root = screens.data->root;

  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
  if (!extension || !extension->present) throw InputSinkError("The X display " + displayName + " has no XInput.");
  state->xinputOpcode = extension->major_opcode;
  Freed<xcb_input_xi_query_version_reply_t> version{
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr)};
  if (!version.p || version.p->major_version < 2) {
    throw InputSinkError("The X display " + displayName + " has no XInput 2.");
  }

  // The keycode that carries Escape.
  const xcb_keycode_t first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Freed<xcb_get_keyboard_mapping_reply_t> mapping{
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, static_cast<std::uint8_t>(count)), nullptr)};
  if (!mapping.p) throw InputSinkError("The keyboard map of " + displayName + " is unreadable.");
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.p);
  const int perCode = mapping.p->keysyms_per_keycode;
  for (int code = 0; code < count && state->keycode == 0; ++code) {
    for (int column = 0; column < perCode; ++column) {
      if (syms[code * perCode + column] == kEscapeKeysym) {
        state->keycode = first + code;
        break;
      }
    }
  }
  if (state->keycode == 0) throw InputSinkError("The keyboard of " + displayName + " has no Escape key.");

  std::vector<std::uint32_t> modifiers;
  const std::size_t optional = std::size(kOptionalModifiers);
  for (std::uint32_t subset = 0; subset < (1u << optional); ++subset) {
    std::uint32_t mods = kChordModifiers;
    for (std::size_t bit = 0; bit < optional; ++bit) {
      if (subset & (1u << bit)) mods |= kOptionalModifiers[bit];
    }
    modifiers.push_back(mods);
  }
  const std::uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
  Freed<xcb_input_xi_passive_grab_device_reply_t> grab{xcb_input_xi_passive_grab_device_reply(
      c,
      xcb_input_xi_passive_grab_device(c, XCB_CURRENT_TIME, state->root, XCB_NONE, state->keycode,
                                       XCB_INPUT_DEVICE_ALL_MASTER, static_cast<std::uint16_t>(modifiers.size()), 1,
                                       XCB_INPUT_GRAB_TYPE_KEYCODE, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                       XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &mask, modifiers.data()),
      nullptr)};
  if (!grab.p) throw InputSinkError("The restore shortcut could not be grabbed on " + displayName + ".");
  if (grab.p->num_modifiers != 0) {
    throw InputSinkError("Another program holds the restore shortcut on " + displayName + ".");
  }
  xcb_flush(c);

  std::unique_ptr<KeyChordWatch> watch(new KeyChordWatch(std::move(state)));
  KeyChordWatch* const self = watch.get();
  self->state_->watch =
      loop.watch(xcb_get_file_descriptor(c), FdEvents::readable, [self](FdEvents) { self->drain(); });
  return watch;
}

KeyChordWatch::KeyChordWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

KeyChordWatch::~KeyChordWatch() = default;

void KeyChordWatch::ignoreSources(const InjectedInputSources& sources) {
  state_->ignored.clear();
  if (sources.keyboard != 0) state_->ignored.insert(sources.keyboard);
  if (sources.pointer != 0) state_->ignored.insert(sources.pointer);
}

void KeyChordWatch::sync() {
  std::free(xcb_get_input_focus_reply(state_->connection, xcb_get_input_focus(state_->connection), nullptr));
  drain();
}

void KeyChordWatch::drain() {
  xcb_connection_t* c = state_->connection;
  bool chord = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
    Freed<xcb_generic_event_t> owned{event};
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (generic->extension != state_->xinputOpcode || generic->event_type != XCB_INPUT_KEY_PRESS) continue;
    const auto* press = reinterpret_cast<const xcb_input_key_press_event_t*>(event);
    if (press->detail != state_->keycode || (press->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) != 0) continue;
    if (state_->ignored.count(press->sourceid)) {
      chordLog.info("restore shortcut from injected input ignored");
      continue;
    }
    chord = true;
  }
  if (xcb_connection_has_error(c)) {
    chordLog.warning("X connection of the restore shortcut lost");
    state_->watch.cancel();
    return;
  }
  if (chord && state_->onChord) state_->onChord();
}

}  // namespace hx::input
