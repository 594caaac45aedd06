// The mapper over the system's game controllers, played by a virtual
// controller attached in this process.

#include <gtest/gtest.h>

#include "platform/defaults/json_file_user_defaults.h"
#include "remote/viewer/gamepad_mapper.h"
#include "tests/support/temp_folder.h"
#include "tests/support/virtual_game_controller.h"

namespace hx {
namespace {

InputEvent space(bool down) { return InputEvent::Key{.hid = 44, .down = down, .modifiers = {}, .isRepeat = false}; }

class GamepadMapperOnTheSystem : public ::testing::Test {
 protected:
  GamepadMapperOnTheSystem() : defaults_(folder_ / "user-defaults.json"), controllers_(makeSystemGameControllers()) {
    mapper_ = std::make_unique<GamepadMapper>(defaults_, *controllers_);
    GamepadProfile profile;
    profile.enabled = true;
    mapper_->setProfile(profile);
  }

  std::vector<InputEvent> poll() {
    std::vector<InputEvent> sent;
    mapper_->poll(true, {0.5, 0.5}, [&](const InputEvent& e) { sent.push_back(e); });
    return sent;
  }

  test::TempFolder folder_;
  JsonFileUserDefaults defaults_;
  std::unique_ptr<GameControllers> controllers_;
  std::unique_ptr<GamepadMapper> mapper_;
};

TEST_F(GamepadMapperOnTheSystem, ButtonAPressesAndReleasesTheSpaceBarOnce) {
  test::VirtualGameController pad("Pad");
  EXPECT_TRUE(poll().empty());
  pad.setButton(test::VirtualGameController::kButtonA, true);
  EXPECT_EQ(poll(), std::vector<InputEvent>{space(true)});
  EXPECT_TRUE(poll().empty());
  pad.setButton(test::VirtualGameController::kButtonA, false);
  EXPECT_EQ(poll(), std::vector<InputEvent>{space(false)});
  EXPECT_TRUE(poll().empty());
}

TEST_F(GamepadMapperOnTheSystem, UnpluggingAControllerReleasesWhatItHeld) {
  test::VirtualGameController pad("Pad");
  pad.setButton(test::VirtualGameController::kButtonA, true);
  poll();
  ASSERT_EQ(poll(), std::vector<InputEvent>{}) << "held";
  ASSERT_EQ(mapper_->held().size(), 1u);
  pad.detach();
  EXPECT_EQ(poll(), std::vector<InputEvent>{space(false)});
  EXPECT_TRUE(mapper_->controllers().empty());
}

}  // namespace
}  // namespace hx
