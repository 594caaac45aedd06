#include "remote/viewer/desktop_surface_input.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

// A 1000 x 500 view showing a 1600 x 1000 desktop: the picture is 800 x 500
// with bars of 100 on the left and right.
class DesktopSurfaceInputTest : public ::testing::Test {
 protected:
  DesktopSurfaceInputTest() : input_([this](const InputEvent& e) { sent_.push_back(e); }) {
    input_.setViewSize(1000, 500);
    input_.setDesktopSize(1600, 1000);
  }

  std::vector<InputEvent> take() { return std::exchange(sent_, {}); }

  std::vector<InputEvent> sent_;
  DesktopSurfaceInput input_;
};

InputEvent buttonEvent(std::int64_t index, bool down, double x, double y, std::int64_t clicks = 1) {
  return InputEvent::Button{.index = index, .down = down, .point = {x, y}, .clicks = clicks};
}

TEST_F(DesktopSurfaceInputTest, PointerEventsLandOnThePictureAndNeverOnTheBars) {
  const struct {
    const char* what;
    std::function<void(DesktopSurfaceInput&)> act;
    std::vector<InputEvent> expected;
  } cases[] = {
      {"a move inside", [](auto& in) { in.pointerMoved(500, 250); }, {InputEvent::Move{{0.5, 0.5}}}},
      {"a move on the bars", [](auto& in) { in.pointerMoved(50, 250); }, {}},
      {"a click on the bars", [](auto& in) {
         in.button(0, true, 50, 250, 1);
         in.button(0, false, 50, 250, 1);
       }, {}},
      {"a double click inside", [](auto& in) {
         in.button(0, true, 100, 0, 2);
         in.button(0, false, 100, 0, 2);
       }, {buttonEvent(0, true, 0, 0, 2), buttonEvent(0, false, 0, 0, 2)}},
      {"a drag leaving the picture ends at its edge", [](auto& in) {
         in.button(0, true, 500, 250, 1);
         in.pointerMoved(980, 250);
         in.button(0, false, 990, 250, 1);
       }, {buttonEvent(0, true, 0.5, 0.5), InputEvent::Move{{1, 0.5}}, buttonEvent(0, false, 1, 0.5)}},
      {"the wheel scrolls where the pointer is", [](auto& in) { in.wheel(0, -1, 900, 500); },
       {InputEvent::Scroll{.dx = 0, .dy = -50, .phase = 0, .momentum = {}, .point = NormalizedPoint{1, 1}}}},
      {"the wheel on the bars", [](auto& in) { in.wheel(1, 0, 950, 100); }, {}},
  };
  for (const auto& c : cases) {
    c.act(input_);
    EXPECT_EQ(take(), c.expected) << c.what;
  }
}

TEST_F(DesktopSurfaceInputTest, KeysGoByTheirUsage) {
  const KeyModifiers shift = KeyModifiers::shift;
  const struct {
    const char* what;
    std::uint32_t keysym;
    KeyModifiers modifiers;
    bool isRepeat;
    std::optional<std::uint16_t> usage;
  } cases[] = {
      {"a", 0x61, {}, false, 4},
      {"Shift+1 (the unshifted symbol)", 0x31, shift, false, 30},
      {"keypad Enter", 0xff8d, {}, false, 88},
      {"right Alt", 0xffea, {}, false, 230},
      {"an auto-repeated a", 0x61, {}, true, 4},
      {"a key without a usage (Print)", 0xff61, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    input_.key(c.keysym, true, c.modifiers, c.isRepeat);
    std::vector<InputEvent> expected;
    if (c.usage) {
      expected.push_back(InputEvent::Key{.hid = *c.usage, .down = true, .modifiers = c.modifiers, .isRepeat = c.isRepeat});
    }
    EXPECT_EQ(take(), expected) << c.what;
  }
}

TEST_F(DesktopSurfaceInputTest, ReleaseAllForgetsHeldButtons) {
  input_.button(1, true, 500, 250, 1);
  take();
  input_.releaseAll();
  EXPECT_EQ(take(), std::vector<InputEvent>{InputEvent::ReleaseAll{}});
  input_.button(1, false, 500, 250, 1);
  EXPECT_TRUE(take().empty()) << "the host let go already";
}

}  // namespace
}  // namespace hx
