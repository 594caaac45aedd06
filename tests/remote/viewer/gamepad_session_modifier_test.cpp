#include "remote/viewer/gamepad_session_modifier.h"

#include <gtest/gtest.h>

#include "platform/defaults/json_file_user_defaults.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_game_controllers.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

class GamepadSessionModifierTest : public ::testing::Test {
 protected:
  GamepadSessionModifierTest() : defaults_(folder_ / "user-defaults.json") {
    GamepadProfile profile;
    profile.enabled = true;
    defaults_.setData(GamepadProfile::storageKey, profile.encode());
    modifier_ = std::make_unique<GamepadSessionModifier>(
        loop_, GamepadSessionModifier::Parts{.storage = defaults_,
                                             .controllers = pads_,
                                             .point = [] { return NormalizedPoint{0.5, 0.5}; },
                                             .send = [this](const InputEvent& e) { sent_.push_back(e); }});
  }

  void allowInput() {
    modifier_->setWindowActive(true);
    modifier_->setSessionActive(true);
  }
  std::vector<InputEvent> take() { return std::exchange(sent_, {}); }
  void tick() { loop_.advance(GamepadSessionModifier::kTickInterval); }

  static InputEvent space(bool down) {
    return InputEvent::Key{.hid = 44, .down = down, .modifiers = {}, .isRepeat = false};
  }

  test::TempFolder folder_;
  JsonFileUserDefaults defaults_;
  ManualEventLoop loop_;
  test::FakeGameControllers pads_;
  std::vector<InputEvent> sent_;
  std::unique_ptr<GamepadSessionModifier> modifier_;
};

TEST_F(GamepadSessionModifierTest, TicksSixtyTimesASecondAndSendNothingWithoutAController) {
  allowInput();
  loop_.advance(Seconds(1));
  EXPECT_EQ(pads_.listings, 60);
  EXPECT_TRUE(take().empty());
}

TEST_F(GamepadSessionModifierTest, MapsOnlyWhileTheWindowTheSessionAndTheClosedPageAllowIt) {
  pads_.plugIn("1");
  pads_.values("1").buttonA = 1;
  tick();
  EXPECT_TRUE(take().empty()) << "the window is not active yet";
  EXPECT_EQ(modifier_->mapper().selected(), "1") << "ticks keep the list current anyway";

  const struct {
    const char* what;
    std::function<void(GamepadSessionModifier&, bool)> set;
    bool blockingValue;
  } switches[] = {
      {"the page opens", [](auto& m, bool v) { m.setShowing(v); }, true},
      {"the window goes to the back", [](auto& m, bool v) { m.setWindowActive(v); }, false},
      {"the session stops taking input", [](auto& m, bool v) { m.setSessionActive(v); }, false},
  };
  allowInput();
  for (const auto& s : switches) {
    tick();
    ASSERT_EQ(take(), std::vector<InputEvent>{space(true)}) << s.what;
    s.set(*modifier_, s.blockingValue);
    EXPECT_EQ(take(), std::vector<InputEvent>{space(false)}) << s.what << ": released at once";
    tick();
    EXPECT_TRUE(take().empty()) << s.what << ": nothing mapped meanwhile";
    s.set(*modifier_, !s.blockingValue);
    EXPECT_TRUE(take().empty()) << s.what << ": nothing held to release";
  }
}

}  // namespace
}  // namespace hx
