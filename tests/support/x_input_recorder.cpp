#include "tests/support/x_input_recorder.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <stdexcept>

namespace hx::test {

struct XInputRecorder::State {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  std::uint8_t xinputOpcode = 0;
  xcb_keycode_t minKeycode = 0;
  int symsPerKeycode = 0;
  std::vector<xcb_keysym_t> keymap;

  ~State() {
    if (connection) xcb_disconnect(connection);
  }

  void loadKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    minKeycode = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, minKeycode, static_cast<std::uint8_t>(count)), nullptr);
    if (!reply) throw std::runtime_error("no keyboard mapping");
    symsPerKeycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keymap.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
  }

  char32_t character(xcb_keycode_t keycode, bool shift) const {
    const std::size_t row = std::size_t(keycode - minKeycode) * std::size_t(symsPerKeycode);
    if (row + 1 >= keymap.size()) return 0;
    xcb_keysym_t sym = keymap[row + (shift ? 1 : 0)];
    if (sym == 0) sym = keymap[row];
    if (sym == 0xff0d) return U'\n';
    if (sym == 0xff09) return U'\t';
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return sym;
    if (sym >= 0x01000000 && sym <= 0x0110ffff) return sym - 0x01000000;
    return 0;
  }
};

XInputRecorder::XInputRecorder(const std::string& displayName) : state_(std::make_unique<State>()) {
  int screenNumber = 0;
  state_->connection = xcb_connect(displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(state_->connection)) throw std::runtime_error("cannot connect to " + displayName);
  xcb_connection_t* c = state_->connection;
  state_->root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (!ext || !ext->present) throw std::runtime_error("no XInput");
  state_->xinputOpcode = ext->major_opcode;
  std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  state_->loadKeymap();
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE |
             XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE |
             XCB_INPUT_XI_EVENT_MASK_MOTION};
  xcb_input_xi_select_events(c, state_->root, 1, &mask.head);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

XInputRecorder::~XInputRecorder() = default;

std::vector<XInputRecorder::Event> XInputRecorder::collect() {
  xcb_connection_t* c = state_->connection;
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::vector<Event> out;
  while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
    const std::uint8_t type = raw->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      state_->loadKeymap();
    } else if (type == XCB_GE_GENERIC) {
      const auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(raw);
      // Key, button and motion events of XI2 share one layout.
      const auto* e = reinterpret_cast<xcb_input_button_press_event_t*>(raw);
      if (ge->extension == state_->xinputOpcode) {
        Event event;
        switch (ge->event_type) {
          case XCB_INPUT_KEY_PRESS:
            event.kind = Event::Kind::keyPress;
            break;
          case XCB_INPUT_KEY_RELEASE:
            event.kind = Event::Kind::keyRelease;
            break;
          case XCB_INPUT_BUTTON_PRESS:
            event.kind = Event::Kind::buttonPress;
            break;
          case XCB_INPUT_BUTTON_RELEASE:
            event.kind = Event::Kind::buttonRelease;
            break;
          default:
            event.kind = Event::Kind::motion;
            break;
        }
        event.detail = e->detail;
        event.x = e->root_x >> 16;
        event.y = e->root_y >> 16;
        if (e->buttons_len > 0) event.buttons = xcb_input_button_press_button_mask(e)[0];
        event.modifiers = e->mods.effective;
        event.sourceDevice = e->sourceid;
        const bool isKey = event.kind == Event::Kind::keyPress || event.kind == Event::Kind::keyRelease;
        event.repeat = isKey && (e->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) != 0;
        if (event.kind == Event::Kind::keyPress) {
          event.character = state_->character(static_cast<xcb_keycode_t>(e->detail),
                                              (event.modifiers & XCB_MOD_MASK_SHIFT) != 0);
        }
        out.push_back(event);
      }
    }
    std::free(raw);
  }
  return out;
}

std::u32string XInputRecorder::typed(const std::vector<Event>& events) {
  std::u32string out;
  for (const auto& e : events) {
    if (e.kind == Event::Kind::keyPress && e.character != 0) out.push_back(e.character);
  }
  return out;
}

std::vector<std::uint8_t> XInputRecorder::keysDown() {
  auto* reply = xcb_query_keymap_reply(state_->connection, xcb_query_keymap(state_->connection), nullptr);
  std::vector<std::uint8_t> out;
  if (!reply) return out;
  for (int k = 0; k < 256; ++k) {
    if (reply->keys[k / 8] & (1u << (k % 8))) out.push_back(static_cast<std::uint8_t>(k));
  }
  std::free(reply);
  return out;
}

std::uint32_t XInputRecorder::buttonsDown() {
  auto* reply =
      xcb_query_pointer_reply(state_->connection, xcb_query_pointer(state_->connection, state_->root), nullptr);
  if (!reply) return 0;
  const std::uint32_t mask = reply->mask;
  std::free(reply);
  // Button1Mask is bit 8; report button n as bit n.
  return (mask >> 7) & 0x3e;
}

}  // namespace hx::test
