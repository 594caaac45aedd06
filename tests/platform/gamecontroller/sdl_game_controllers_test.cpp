// The system's game controllers over SDL, read from a virtual controller
// attached in this process.

#include <gtest/gtest.h>

#include <csignal>

#include "platform/gamecontroller/game_controllers.h"
#include "tests/support/virtual_game_controller.h"

namespace hx {
namespace {

using Pad = test::VirtualGameController;

TEST(SystemGameControllers, ReadsButtonsTriggersAndSticksFromZeroToOne) {
  const auto controllers = makeSystemGameControllers();
  Pad pad("Halvix Test Pad");
  const auto listed = controllers->controllers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].vendorName, "Halvix Test Pad");
  EXPECT_FALSE(listed[0].identifier.empty());

  const struct {
    const char* what;
    std::function<void(Pad&)> set;
    std::function<double(const ExtendedGamepadValues&)> read;
    double expected;
  } cases[] = {
      {"A pressed", [](Pad& p) { p.setButton(Pad::kButtonA, true); }, [](auto& v) { return v.buttonA; }, 1},
      {"A released", [](Pad& p) { p.setButton(Pad::kButtonA, false); }, [](auto& v) { return v.buttonA; }, 0},
      {"START is the menu button", [](Pad& p) { p.setButton(6, true); }, [](auto& v) { return v.buttonMenu; }, 1},
      {"the left stick's button", [](Pad& p) { p.setButton(Pad::kButtonLeftStick, true); },
       [](auto& v) { return v.leftThumbstickButton; }, 1},
      {"d-pad down", [](Pad& p) { p.setButton(12, true); }, [](auto& v) { return v.dpad.down; }, 1},
      {"the right trigger fully in", [](Pad& p) { p.setAxis(5, 32767); }, [](auto& v) { return v.rightTrigger; }, 1},
      {"the right stick fully right", [](Pad& p) { p.setAxis(Pad::kAxisRightX, 32767); },
       [](auto& v) { return v.rightThumbstick.right; }, 1},
      {"... is not left", [](Pad&) {}, [](auto& v) { return v.rightThumbstick.left; }, 0},
      {"-32768 to the left reads 1", [](Pad& p) { p.setAxis(Pad::kAxisRightX, -32768); },
       [](auto& v) { return v.rightThumbstick.left; }, 1},
      {"SDL's y grows downward: negative is up", [](Pad& p) { p.setAxis(1, -16384); },
       [](auto& v) { return v.leftThumbstick.up; }, 16384.0 / 32767},
  };
  for (const auto& c : cases) {
    c.set(pad);
    controllers->controllers();
    const auto values = controllers->read(listed[0].identifier);
    ASSERT_TRUE(values) << c.what;
    EXPECT_DOUBLE_EQ(c.read(*values), c.expected) << c.what;
  }

  pad.detach();
  EXPECT_TRUE(controllers->controllers().empty());
  EXPECT_FALSE(controllers->read(listed[0].identifier));
}

TEST(SystemGameControllers, LeaveTheProgramsSignalHandlingAlone) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  const auto controllers = makeSystemGameControllers();
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace hx
