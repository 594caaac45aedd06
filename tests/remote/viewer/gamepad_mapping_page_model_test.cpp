#include "remote/viewer/gamepad_mapping_page_model.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

namespace Page = GamepadMappingPageModel;

TEST(GamepadMappingPageModel, ListsControllersAfterChooseNumberedInOrder) {
  GamepadPageState none;
  EXPECT_EQ(Page::controllerItems(none), (std::vector<Page::PickerItem>{{"Choose", ""}}));
  EXPECT_EQ(Page::controllerIndex(none), 0u);

  GamepadPageState pads{.profile = {},
                        .controllers = {{"3", "Wireless Pad"}, {"5", "Wireless Pad"}, {"8", ""}},
                        .selected = "5"};
  EXPECT_EQ(Page::controllerItems(pads),
            (std::vector<Page::PickerItem>{
                {"Choose", ""}, {"Wireless Pad · 1", "3"}, {"Wireless Pad · 2", "5"}, {"Controller · 3", "8"}}));
  EXPECT_EQ(Page::controllerIndex(pads), 2u);
  pads.selected = "gone";
  EXPECT_EQ(Page::controllerIndex(pads), std::nullopt);
}

TEST(GamepadMappingPageModel, TextsTruncateTheDeadZoneAndRoundTheSpeed) {
  const struct {
    double value;
    const char* deadZone;
    const char* speed;
  } cases[] = {
      {0.2, "Dead zone: 20%", "Pointer speed: 0.2"},
      {0.29, "Dead zone: 28%", "Pointer speed: 0.3"},
      {0.999, "Dead zone: 99%", "Pointer speed: 1.0"},
      {0.6, "Dead zone: 60%", "Pointer speed: 0.6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Page::deadZoneText(c.value), c.deadZone) << c.value;
    EXPECT_EQ(Page::pointerSpeedText(c.value), c.speed) << c.value;
  }
}

TEST(GamepadMappingPageModel, SlidersCoverTheirRangesInWholeSteps) {
  const struct {
    const char* what;
    int step;
    double value;
  } deadZone[] = {{"lowest", 50, 0.05}, {"default", 200, 0.2}, {"highest", 500, 0.5}},
    speed[] = {{"lowest", 10, 0.1}, {"default", 60, 0.6}, {"highest", 200, 2.0}};
  for (const auto& c : deadZone) {
    EXPECT_DOUBLE_EQ(Page::deadZoneOfStep(c.step), c.value) << c.what;
    EXPECT_EQ(Page::deadZoneStep(c.value), c.step) << c.what;
  }
  for (const auto& c : speed) {
    EXPECT_DOUBLE_EQ(Page::speedOfStep(c.step), c.value) << c.what;
    EXPECT_EQ(Page::speedStep(c.value), c.step) << c.what;
  }
  // A stored value outside the range shows the slider at its end.
  EXPECT_EQ(Page::deadZoneStep(0.995), 500);
  EXPECT_EQ(Page::speedStep(3.0), 200);
}

TEST(GamepadMappingPageModel, BindingPickersShowTheCatalogEntryOrNoneForAnUnknownTarget) {
  GamepadProfile profile;
  profile.bindings["A"] = "k100";
  profile.bindings.erase("B");
  EXPECT_EQ(Page::bindingIndex(profile, "A"), std::nullopt) << "k100 is not in the catalog";
  EXPECT_EQ(Page::bindingIndex(profile, "B"), 0u) << "no member reads as none";
  EXPECT_EQ(GamepadProfile::catalog()[*Page::bindingIndex(profile, "X")].identifier, "k21");

  const GamepadProfile chosen = Page::withBinding(profile, "A", 1);
  EXPECT_EQ(chosen.bindings.at("A"), "m0");
  EXPECT_EQ(Page::withBinding(profile, "B", 0).bindings.at("B"), "none") << "none is stored as a member";
}

TEST(GamepadMappingPageModel, ResetDefaultsKeepsTheOtherSettings) {
  GamepadProfile profile{.enabled = true, .bindings = {{"A", "k4"}, {"Paddle", "k5"}}, .deadzone = 0.3, .sensitivity = 1.5};
  const GamepadProfile reset = Page::withDefaultBindings(profile);
  EXPECT_TRUE(reset.enabled);
  EXPECT_EQ(reset.deadzone, 0.3);
  EXPECT_EQ(reset.sensitivity, 1.5);
  EXPECT_EQ(reset.bindings, GamepadProfile::defaultBindings());
}

}  // namespace
}  // namespace hx
