#include "remote/viewer/gamepad_mapper.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/defaults/json_file_user_defaults.h"
#include "tests/support/fake_game_controllers.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Values = ExtendedGamepadValues;

InputEvent key(std::uint16_t hid, bool down, KeyModifiers modifiers = {}) {
  return InputEvent::Key{.hid = hid, .down = down, .modifiers = modifiers, .isRepeat = false};
}
InputEvent button(std::int64_t index, bool down, NormalizedPoint at) {
  return InputEvent::Button{.index = index, .down = down, .point = at, .clicks = 1};
}
InputEvent move(double x, double y) { return InputEvent::Move{NormalizedPoint{x, y}}; }

// Events match exactly, except that moves are compared to within rounding.
void expectEvents(const std::vector<InputEvent>& got, const std::vector<InputEvent>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto* gotMove = got[i].get<InputEvent::Move>();
    const auto* wantMove = want[i].get<InputEvent::Move>();
    if (gotMove != nullptr && wantMove != nullptr) {
      EXPECT_NEAR(gotMove->point.x, wantMove->point.x, 1e-12) << where << " event " << i;
      EXPECT_NEAR(gotMove->point.y, wantMove->point.y, 1e-12) << where << " event " << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << where << " event " << i;
    }
  }
}

// Defaults on a real file, one connected pad, enabled.
class GamepadMapperTest : public ::testing::Test {
 protected:
  GamepadMapperTest() : defaults_(folder_ / "user-defaults.json") {
    pads_.plugIn("1");
    mapper_ = std::make_unique<GamepadMapper>(defaults_, pads_);
    GamepadProfile profile;
    profile.enabled = true;
    mapper_->setProfile(profile);
  }

  std::vector<InputEvent> poll(NormalizedPoint at = {0.5, 0.5}, bool active = true) {
    std::vector<InputEvent> sent;
    mapper_->poll(active, at, [&](const InputEvent& e) { sent.push_back(e); });
    return sent;
  }
  std::vector<InputEvent> releaseHeld(NormalizedPoint at = {0.5, 0.5}) {
    std::vector<InputEvent> sent;
    mapper_->releaseHeld(at, [&](const InputEvent& e) { sent.push_back(e); });
    return sent;
  }

  test::TempFolder folder_;
  JsonFileUserDefaults defaults_;
  test::FakeGameControllers pads_;
  std::unique_ptr<GamepadMapper> mapper_;
};

struct Step {
  std::function<void(Values&)> set;
  std::vector<InputEvent> expected;
  NormalizedPoint at{0.5, 0.5};
};

struct MappingCase {
  const char* name;
  std::function<void(GamepadProfile&)> profile;
  std::vector<Step> steps;
};

TEST_F(GamepadMapperTest, MapsControlsByTheProfile) {
  const KeyModifiers shift = KeyModifiers::shift;
  const NormalizedPoint centre{0.5, 0.5};
  const std::vector<MappingCase> cases{
      {"two controls on one key: one press, one release after both",
       [](GamepadProfile& p) { p.bindings["B"] = "k44"; },
       {{[](Values& v) { v.buttonA = 1; }, {key(44, true)}},
        {[](Values& v) { v.buttonA = v.buttonB = 1; }, {}},
        {[](Values& v) { v.buttonB = 1; }, {}},
        {[](Values&) {}, {key(44, false)}}}},
      {"a value equal to the dead zone is not active",
       {},
       {{[](Values& v) { v.buttonA = 0.2; }, {}}, {[](Values& v) { v.buttonA = 0.21; }, {key(44, true)}}}},
      {"L3 and A together: Shift first, both with shift",
       {},
       {{[](Values& v) { v.leftThumbstickButton = v.buttonA = 1; }, {key(225, true, shift), key(44, true, shift)}}}},
      {"X and L3 together: k21 sorts before k225 and already carries shift",
       {},
       {{[](Values& v) { v.buttonX = v.leftThumbstickButton = 1; }, {key(21, true, shift), key(225, true, shift)}}}},
      {"L3 released while A stays: the Shift release has no flag",
       {},
       {{[](Values& v) { v.leftThumbstickButton = v.buttonA = 1; }, {key(225, true, shift), key(44, true, shift)}},
        {[](Values& v) { v.buttonA = 1; }, {key(225, false)}}}},
      {"triggers press pointer buttons where the pointer is",
       {},
       {{[](Values& v) { v.rightTrigger = 0.5; }, {button(0, true, centre)}},
        {[](Values& v) { v.leftTrigger = 1; }, {button(0, false, {0.2, 0.3}), button(1, true, {0.2, 0.3})}, {0.2, 0.3}}}},
      {"the right stick from x 0.5 moves to 0.51",
       {},
       {{[](Values& v) { v.rightThumbstick.right = 1; }, {move(0.51, 0.5)}}}},
      {"at x 1 a move to 1 on every poll",
       {},
       {{[](Values& v) { v.rightThumbstick.right = 1; }, {move(1, 0.5)}, {1, 0.5}},
        {[](Values& v) { v.rightThumbstick.right = 1; }, {move(1, 0.5)}, {1, 0.5}}}},
      {"up and left make coordinates smaller; half travel past the dead zone",
       {},
       {{[](Values& v) { v.rightThumbstick.up = 0.6; v.rightThumbstick.left = 1; }, {move(0.49, 0.495)}}}},
      {"a dead zone of 0.995 divides by 0.01",
       [](GamepadProfile& p) { p.deadzone = 0.995; },
       {{[](Values& v) { v.rightThumbstick.right = 1; }, {move(0.505, 0.5)}}}},
      {"a key outside the catalog is pressed; an unknown target is held silently",
       [](GamepadProfile& p) { p.bindings["A"] = "k100"; p.bindings["B"] = "macro"; p.bindings["Y"] = "none"; },
       {{[](Values& v) { v.buttonA = v.buttonB = v.buttonY = 1; }, {key(100, true)}},
        {[](Values&) {}, {key(100, false)}}}},
      {"a control without a binding triggers nothing",
       [](GamepadProfile& p) { p.bindings.erase("A"); },
       {{[](Values& v) { v.buttonA = 1; }, {}}}},
  };
  for (const auto& c : cases) {
    GamepadProfile profile;
    profile.enabled = true;
    if (c.profile) c.profile(profile);
    mapper_->setProfile(profile);
    releaseHeld();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      Values values;
      c.steps[i].set(values);
      pads_.values("1") = values;
      expectEvents(poll(c.steps[i].at), c.steps[i].expected, std::string(c.name) + ", step " + std::to_string(i));
    }
  }
}

TEST_F(GamepadMapperTest, ReleasesEverythingHeldWhenInputStops) {
  const auto holdShiftAndSpace = [&] {
    pads_.values("1").leftThumbstickButton = 1;
    pads_.values("1").buttonA = 1;
    ASSERT_EQ(poll().size(), 2u);
  };
  const std::vector<InputEvent> released{key(225, false), key(44, false)};

  holdShiftAndSpace();
  GamepadProfile off = mapper_->profile();
  off.enabled = false;
  mapper_->setProfile(off);
  expectEvents(poll(), released, "enabled turned off");
  expectEvents(poll(), {}, "nothing left to release");

  off.enabled = true;
  mapper_->setProfile(off);
  holdShiftAndSpace();
  expectEvents(poll({0.5, 0.5}, false), released, "the owner's input not allowed");

  holdShiftAndSpace();
  pads_.unplug("1");
  expectEvents(poll(), released, "the chosen pad unplugged");
  EXPECT_EQ(mapper_->selected(), "1") << "a choice stays when its pad goes";

  expectEvents(releaseHeld(), {}, "nothing held, nothing sent");
}

TEST_F(GamepadMapperTest, AControllerSwitchReleasesEverythingBeforeReadingTheNewOne) {
  pads_.plugIn("2");
  pads_.values("1").leftThumbstickButton = 1;
  pads_.values("1").buttonA = 1;
  pads_.values("2").buttonX = 1;
  ASSERT_EQ(poll().size(), 2u);
  mapper_->select("2");
  expectEvents(poll(), {key(225, false), key(44, false), key(21, true)}, "switch");
  EXPECT_EQ(mapper_->held(), std::set<std::string>{"k21"});
}

TEST_F(GamepadMapperTest, ChoosesTheFirstControllerUnlessOneIsChosen) {
  test::FakeGameControllers none;
  GamepadMapper mapper(defaults_, none);
  int changes = 0;
  mapper.onChange = [&] { ++changes; };
  const auto send = [](const InputEvent&) { ADD_FAILURE() << "nothing to send"; };
  mapper.poll(true, {0.5, 0.5}, send);
  EXPECT_TRUE(mapper.controllers().empty());
  EXPECT_EQ(mapper.selected(), "");
  EXPECT_EQ(changes, 0);

  none.plugIn("7", "Pad");
  none.plugIn("9", "Pad");
  mapper.refreshControllers();
  EXPECT_EQ(mapper.controllers().size(), 2u);
  EXPECT_EQ(mapper.selected(), "7");
  EXPECT_EQ(changes, 1) << "one notice for the list and the choice";
  mapper.refreshControllers();
  EXPECT_EQ(changes, 1) << "the same identifiers are no change";

  mapper.select("9");
  none.unplug("9");
  mapper.refreshControllers();
  EXPECT_EQ(mapper.selected(), "9");
  mapper.select("");
  mapper.refreshControllers();
  EXPECT_EQ(mapper.selected(), "7");
}

TEST_F(GamepadMapperTest, LoadsAndSavesTheProfileInTheUserDefaults) {
  GamepadProfile changed = mapper_->profile();
  changed.bindings["A"] = "none";
  changed.deadzone = 0.35;
  mapper_->setProfile(changed);

  JsonFileUserDefaults reread(folder_ / "user-defaults.json");
  const auto stored = reread.data(GamepadProfile::storageKey);
  ASSERT_TRUE(stored);
  const auto decoded = GamepadProfile::decode(*stored);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->bindings.at("A"), "none");
  EXPECT_EQ(decoded->deadzone, 0.35);

  GamepadMapper later(reread, pads_);
  EXPECT_TRUE(later.profile().enabled);
  EXPECT_EQ(later.profile().bindings.at("A"), "none");

  // An undecodable value loads as the default profile and stays until a save.
  reread.setData(GamepadProfile::storageKey, Bytes{'{'});
  GamepadMapper damaged(reread, pads_);
  EXPECT_FALSE(damaged.profile().enabled);
  EXPECT_EQ(reread.data(GamepadProfile::storageKey), Bytes{'{'});
}

// User defaults whose every change fails, as on a full disk.
class RefusingDefaults final : public UserDefaults {
 public:
  std::optional<Bytes> data(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> string(std::string_view) const override { return std::nullopt; }
  std::optional<std::int64_t> integer(std::string_view) const override { return std::nullopt; }
  std::optional<bool> boolean(std::string_view) const override { return std::nullopt; }
  void setData(std::string_view, const Bytes&) override { throw UserDefaultsError("No space left on device"); }
  void setString(std::string_view, std::string_view) override {}
  void setInteger(std::string_view, std::int64_t) override {}
  void setBoolean(std::string_view, bool) override {}
  void remove(std::string_view) override {}
};

TEST_F(GamepadMapperTest, AFailedSaveIsLoggedAndTheProfileKept) {
  RefusingDefaults refusing;
  GamepadMapper mapper(refusing, pads_);
  test::LogCapture log;
  GamepadProfile profile;
  profile.enabled = true;
  profile.bindings["A"] = "k77";
  mapper.setProfile(profile);
  EXPECT_EQ(mapper.profile().bindings.at("A"), "k77");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("No space left on device"), std::string::npos);
  EXPECT_EQ(lines[0].message.find("k77"), std::string::npos) << "the profile is not logged";
}

}  // namespace
}  // namespace hx
