// The restore shortcut's key chord watch against a private Xvfb: the chord
// typed through the host's own XTEST sink, through a second master keyboard
// standing for the machine's own keyboard, and keys that are not the chord.

#include "platform/input/key_chord_watch.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/x_input_recorder.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

using Kind = test::XInputRecorder::Event::Kind;

constexpr std::uint32_t kEscape = 0xff1b;
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kAltL = 0xffe9;
constexpr std::uint32_t kSuperL = 0xffeb;
constexpr std::uint32_t kCapsLock = 0xffe5;
constexpr std::uint32_t kLetterA = 0x61;

// A client that types through XTEST as a keyboard of its own: a second
// master device ("Local") made its client pointer, so what it types comes
// from that master's XTEST keyboard, as a keyboard of the machine would.
class LocalKeyboard {
 public:
  explicit LocalKeyboard(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    EXPECT_FALSE(xcb_connection_has_error(c_));
    std::free(xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 2), nullptr));
    const std::string name = "Local";
    // XIAddMaster: type, length in words, name length, send core, enable, name padded.
    std::vector<std::uint8_t> change(8 + ((name.size() + 3) & ~std::size_t(3)), 0);
    const std::uint16_t type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER;
    const auto words = static_cast<std::uint16_t>(change.size() / 4);
    const auto length = static_cast<std::uint16_t>(name.size());
    std::memcpy(&change[0], &type, 2);
    std::memcpy(&change[2], &words, 2);
    std::memcpy(&change[4], &length, 2);
    change[6] = 1;
    change[7] = 1;
    std::memcpy(&change[8], name.data(), name.size());
    xcb_input_xi_change_hierarchy(c_, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(change.data()));
    const auto pointer = deviceNamed("Local pointer");
    EXPECT_NE(pointer, 0);
    xcb_input_xi_set_client_pointer(c_, XCB_NONE, pointer);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~LocalKeyboard() { xcb_disconnect(c_); }

  void key(std::uint32_t keysym, bool down) {
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycodeOf(keysym), XCB_CURRENT_TIME, XCB_NONE, 0,
                        0, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  void tap(const std::vector<std::uint32_t>& held, std::uint32_t keysym) {
    for (auto k : held) key(k, true);
    key(keysym, true);
    key(keysym, false);
    for (auto it = held.rbegin(); it != held.rend(); ++it) key(*it, false);
  }
  std::uint8_t keycodeOf(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* mapping = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    std::uint8_t found = 0;
    for (int code = 0; code < count && !found; ++code) {
      for (int column = 0; column < mapping->keysyms_per_keycode; ++column) {
        if (syms[code * mapping->keysyms_per_keycode + column] == keysym) {
          found = static_cast<std::uint8_t>(setup->min_keycode + code);
          break;
        }
      }
    }
    std::free(mapping);
    return found;
  }

 private:
  std::uint16_t deviceNamed(const std::string& wanted) {
    auto* devices = xcb_input_xi_query_device_reply(c_, xcb_input_xi_query_device(c_, XCB_INPUT_DEVICE_ALL), nullptr);
    std::uint16_t id = 0;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
      const std::string name(xcb_input_xi_device_info_name(it.data),
                             std::size_t(xcb_input_xi_device_info_name_length(it.data)));
      if (name == wanted) id = it.data->deviceid;
    }
    std::free(devices);
    return id;
  }

  xcb_connection_t* c_;
};

class KeyChordWatchOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<test::XvfbDisplay>();
    recorder = std::make_unique<test::XInputRecorder>(xvfb->name());
    sink = input::XTestEventSink::open(xvfb->name());
    watch = input::KeyChordWatch::open(loop, xvfb->name(), [this] { ++chords; });
    watch->ignoreSources(sink->sources());
  }
  // Escape presses the recorder saw: keys the watch did not take.
  int escapesSeen(LocalKeyboard& keyboard) {
    int n = 0;
    for (const auto& e : recorder->collect()) {
      n += e.kind == Kind::keyPress && e.detail == keyboard.keycodeOf(kEscape) ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::unique_ptr<test::XInputRecorder> recorder;
  std::unique_ptr<input::XTestEventSink> sink;
  ManualEventLoop loop;
  std::unique_ptr<input::KeyChordWatch> watch;
  int chords = 0;
};

TEST_F(KeyChordWatchOnXvfb, TheChordFromTheHostsOwnInjectionIsIgnored) {
  const KeyModifiers chord = KeyModifiers::control | KeyModifiers::option | KeyModifiers::command;
  sink->post(input::KeyChanged{.keysym = kEscape, .down = true, .flags = chord});
  sink->post(input::KeyChanged{.keysym = kEscape, .down = false, .flags = chord});
  sink->post(input::KeyChanged{.keysym = kEscape, .down = false, .flags = {}});
  sink->sync();
  watch->sync();
  EXPECT_EQ(chords, 0);
  LocalKeyboard keyboard(xvfb->name());
  EXPECT_EQ(escapesSeen(keyboard), 0) << "the grab took the press: it reached the watch, which ignored it";
}

TEST_F(KeyChordWatchOnXvfb, TheChordOnTheMachinesKeyboardRestoresInEveryLockState) {
  LocalKeyboard keyboard(xvfb->name());
  keyboard.tap({kControlL, kAltL, kSuperL}, kEscape);
  watch->sync();
  EXPECT_EQ(chords, 1);

  // Caps Lock on; and Shift held as well.
  keyboard.tap({}, kCapsLock);
  keyboard.tap({kControlL, kAltL, kSuperL}, kEscape);
  watch->sync();
  EXPECT_EQ(chords, 2);
  keyboard.tap({kControlL, kAltL, kSuperL, 0xffe1}, kEscape);
  watch->sync();
  EXPECT_EQ(chords, 3);
  EXPECT_EQ(escapesSeen(keyboard), 0);
}

TEST_F(KeyChordWatchOnXvfb, OtherKeysNeverReachTheWatch) {
  LocalKeyboard keyboard(xvfb->name());
  keyboard.tap({}, kEscape);
  keyboard.tap({kControlL, kAltL}, kEscape);
  keyboard.tap({kControlL, kSuperL}, kEscape);
  keyboard.tap({kControlL, kAltL, kSuperL}, kLetterA);
  watch->sync();
  EXPECT_EQ(chords, 0);
  EXPECT_EQ(escapesSeen(keyboard), 3) << "every Escape that is not the chord goes to the desktop";
}

}  // namespace
}  // namespace hx
