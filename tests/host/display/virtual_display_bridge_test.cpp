#include "host/display/virtual_display_bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/codec/json_codec.h"
#include "tests/support/fake_display_server.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

constexpr const char* kOutOfRange = "The virtual display's size is out of the supported range.";
constexpr const char* kCannotSwitchOff = "Can't safely switch off the physical displays: the virtual display or its interface is unavailable.";
constexpr const char* kPartial = "Some physical displays were not restored. Reconnect their cables or quit Halvix Host.";

// Two physical displays side by side, the second one mirrored by a third
// output, on a fake display server.
class VirtualDisplayBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    left = server->addPhysical("DP-1", 0, 0, 1920, 1080);
    right = server->addPhysical("HDMI-1", 1920, 0, 1280, 1024);
    twin = server->addPhysical("HDMI-2", 3200, 0, 800, 600);
    server->mirror(twin, right);
    server->setScreenSize(3200, 1080);
    original = server->state;
    bridge = std::make_unique<VirtualDisplayBridge>(server, saved());
  }
  std::filesystem::path saved() const { return folder / "state" / "saved-displays.json"; }
  std::optional<display::DisplayInfo> virtualDisplay() { return server->display(bridge->displayID()); }
  // The CRTCs as they were before, lit ones alone.
  static std::vector<display::CrtcState> lit(const display::ScreenLayout& layout) {
    std::vector<display::CrtcState> out;
    for (const auto& c : layout.crtcs) {
      if (c.mode != 0) out.push_back(c);
    }
    return out;
  }

  test::TempFolder folder;
  std::shared_ptr<test::FakeDisplayServer> server = std::make_shared<test::FakeDisplayServer>();
  std::uint32_t left = 0, right = 0, twin = 0;
  display::ScreenLayout original;
  std::unique_ptr<VirtualDisplayBridge> bridge;
};

TEST_F(VirtualDisplayBridgeTest, SizesOutsideTheLimitsAreRefusedWithoutADisplay) {
  struct Case {
    std::uint32_t width, height;
    bool accepted;
  };
  for (const auto& c : {Case{639, 480, false}, Case{640, 479, false}, Case{2048, 1537, false},
                        Case{2049, 1536, false}, Case{640, 480, true}, Case{2048, 1536, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto result = bridge->createWidth(c.width, c.height, false);
    if (c.accepted) {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_EQ(virtualDisplay()->bounds.width, c.width);
    } else {
      EXPECT_EQ(result, kOutOfRange);
    }
  }
  bridge->destroy();
  EXPECT_EQ(bridge->createWidth(639, 480, false), kOutOfRange);
  EXPECT_EQ(bridge->displayID(), 0u);
  EXPECT_TRUE(server->monitors.empty());
}

TEST_F(VirtualDisplayBridgeTest, HiDPIOffersTheDoubledModeFirstAtSixtyHertz) {
  const auto modes = VirtualDisplayBridge::modes(1280, 800, true);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].width, 2560u);
  EXPECT_EQ(modes[0].height, 1600u);
  EXPECT_EQ(modes[1].width, 1280u);
  EXPECT_EQ(modes[1].height, 800u);
  for (const auto& m : modes) EXPECT_NEAR(m.refreshHz(), 60.0, 0.01);
  EXPECT_EQ(VirtualDisplayBridge::modes(1280, 800, false).size(), 1u);
}

TEST_F(VirtualDisplayBridgeTest, ADisplayIsMadeBesideThePhysicalOnesAndKeepsItsIdWhenResized) {
  ASSERT_EQ(bridge->createWidth(1280, 800, true), std::nullopt);
  const std::uint32_t id = bridge->displayID();
  ASSERT_NE(id, 0u);
  auto shown = virtualDisplay();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, "Halvix Remote Desktop");
  EXPECT_EQ(shown->bounds, (display::DisplayRect{3200, 0, 2560, 1600}));
  // The physical size of the logical one: twice the density.
  EXPECT_EQ(shown->widthMillimeters, 339u);
  EXPECT_EQ(server->state.width, 5760u);
  EXPECT_EQ(server->state.height, 1600u);
  EXPECT_EQ(bridge->ensureRequestedMode(), std::nullopt);

  ASSERT_EQ(bridge->createWidth(1024, 768, false), std::nullopt);
  EXPECT_EQ(bridge->displayID(), id);
  EXPECT_EQ(virtualDisplay()->bounds, (display::DisplayRect{3200, 0, 1024, 768}));
  EXPECT_EQ(server->state.width, 4224u);
  EXPECT_EQ(server->state.height, 1080u);
  EXPECT_EQ(lit(server->state), lit(original));
}

TEST_F(VirtualDisplayBridgeTest, EnsureRequestedModePutsBackASizeChangedBehindItsBack) {
  EXPECT_EQ(bridge->ensureRequestedMode(), "The virtual display is not ready yet.");
  ASSERT_EQ(bridge->createWidth(1280, 800, true), std::nullopt);
  server->setMonitor({VirtualDisplayBridge::kDisplayName, {3200, 0, 1280, 800}, 339, 212});
  EXPECT_EQ(bridge->ensureRequestedMode(), std::nullopt);
  EXPECT_EQ(virtualDisplay()->bounds, (display::DisplayRect{3200, 0, 2560, 1600}));
  server->failing["setMonitor"] = "BadValue";
  server->setScreenSize(3200, 1080);
  server->monitors.clear();
  EXPECT_EQ(bridge->ensureRequestedMode(), "The virtual display is not ready yet.");
}

TEST_F(VirtualDisplayBridgeTest, FailuresOfTheServerHaveTheirTexts) {
  server->monitorsSupported = false;
  EXPECT_EQ(VirtualDisplayBridge(server, saved()).createWidth(1280, 800, false), "This computer offers no virtual display.");
  server->monitorsSupported = true;
  server->state.maxWidth = 4000;
  EXPECT_EQ(bridge->createWidth(1280, 800, false), "The X server refused to create the virtual display.");
  EXPECT_EQ(bridge->displayID(), 0u);
  server->state.maxWidth = 16384;
  server->failing["setMonitor"] = "BadImplementation";
  EXPECT_EQ(bridge->createWidth(1280, 800, false), "The virtual display interface is not compatible: BadImplementation");
  EXPECT_EQ(server->state.width, 3200u) << "the screen grown for it shrinks back";
  server->failing.clear();
  ASSERT_EQ(bridge->createWidth(1280, 800, false), std::nullopt);
  server->failing["setMonitor"] = "BadValue";
  EXPECT_EQ(bridge->createWidth(1920, 1080, false), "The X server refused to apply the virtual display's mode.");
  server->failing.clear();
  EXPECT_EQ(bridge->ensureRequestedMode(), std::nullopt) << "the last applied size stays the requested one";
  EXPECT_EQ(virtualDisplay()->bounds.width, 1280u);
}

TEST_F(VirtualDisplayBridgeTest, SwitchingOffSavesTheArrangementAndRestoringPutsEveryOutputBack) {
  EXPECT_EQ(bridge->deactivatePhysicalDisplays(), kCannotSwitchOff) << "no virtual display yet";
  ASSERT_EQ(bridge->createWidth(1280, 800, false), std::nullopt);
  ASSERT_EQ(bridge->deactivatePhysicalDisplays(), std::nullopt);
  EXPECT_TRUE(bridge->physicalDisplaysDisabled());
  EXPECT_TRUE(lit(server->state).empty());
  EXPECT_EQ(virtualDisplay()->bounds, (display::DisplayRect{0, 0, 1280, 800}));
  EXPECT_EQ(server->state.width, 1280u);
  ASSERT_TRUE(std::filesystem::exists(saved()));
  ASSERT_EQ(bridge->savedScreens().size(), 2u);
  EXPECT_EQ(bridge->savedScreens()[1].id, right);
  EXPECT_EQ(bridge->savedScreens()[1].mirror, twin);
  EXPECT_EQ(bridge->savedScreens()[1].outputs, (std::vector<std::string>{"HDMI-1", "HDMI-2"}));
  EXPECT_EQ(std::filesystem::status(saved()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second call changes nothing.
  EXPECT_EQ(bridge->deactivatePhysicalDisplays(), std::nullopt);
  EXPECT_EQ(server->openChanges, 0);

  ASSERT_EQ(bridge->restorePhysicalDisplays(), std::nullopt);
  EXPECT_FALSE(bridge->physicalDisplaysDisabled());
  EXPECT_EQ(lit(server->state), lit(original));
  EXPECT_EQ(virtualDisplay()->bounds, (display::DisplayRect{3200, 0, 1280, 800}));
  EXPECT_FALSE(std::filesystem::exists(saved()));
  EXPECT_TRUE(bridge->savedScreens().empty());
  EXPECT_EQ(server->openChanges, 0);
}

TEST_F(VirtualDisplayBridgeTest, RestoringWithNothingSavedSucceeds) {
  EXPECT_EQ(bridge->restorePhysicalDisplays(), std::nullopt);
  EXPECT_FALSE(bridge->physicalDisplaysDisabled());
}

TEST_F(VirtualDisplayBridgeTest, WithoutOutputControlNothingIsSwitchedOffButDisplaysAreStillMade) {
  server->switching = false;
  EXPECT_FALSE(bridge->physicalControlAvailable());
  ASSERT_EQ(bridge->createWidth(1280, 800, false), std::nullopt);
  EXPECT_EQ(bridge->deactivatePhysicalDisplays(), kCannotSwitchOff);
  EXPECT_EQ(lit(server->state), lit(original));
}

TEST_F(VirtualDisplayBridgeTest, AFailedSwitchOffIsUndoneAsAWhole) {
  ASSERT_EQ(bridge->createWidth(1280, 800, false), std::nullopt);
  server->refusedCrtcs.insert(server->state.crtcs[1].id);
  EXPECT_EQ(bridge->deactivatePhysicalDisplays(), "Switching off the physical displays failed; the configuration was cancelled.");
  EXPECT_FALSE(bridge->physicalDisplaysDisabled());
  EXPECT_EQ(bridge->savedScreens().size(), 2u);
  EXPECT_EQ(lit(server->state), lit(original));
  EXPECT_EQ(virtualDisplay()->bounds, (display::DisplayRect{3200, 0, 1280, 800}));
  EXPECT_FALSE(std::filesystem::exists(saved()));
  EXPECT_EQ(server->openChanges, 0);
}

TEST_F(VirtualDisplayBridgeTest, AnUnfinishedSwitchOffIsRestored) {
  ASSERT_EQ(bridge->createWidth(1280, 800, false), std::nullopt);
  server->failing["setScreenSize"] = "BadValue";
  EXPECT_EQ(bridge->deactivatePhysicalDisplays(), "The display configuration did not take effect.");
  server->failing.clear();
  // The restore ran but could not resize either; the next one completes it.
  if (bridge->physicalDisplaysDisabled()) {
    EXPECT_EQ(bridge->restorePhysicalDisplays(), std::nullopt);
  }
  EXPECT_EQ(lit(server->state), lit(original));
}

TEST_F(VirtualDisplayBridgeTest, APartialRestoreKeepsTheSavedDisplaysForAnotherTry) {
  ASSERT_EQ(bridge->createWidth(1280, 800, false), std::nullopt);
  ASSERT_EQ(bridge->deactivatePhysicalDisplays(), std::nullopt);
  server->failing["setCrtc"] = "BadMatch";
  EXPECT_EQ(bridge->restorePhysicalDisplays(), kPartial);
  EXPECT_TRUE(bridge->physicalDisplaysDisabled());
  EXPECT_EQ(bridge->savedScreens().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(saved()));
  server->failing.clear();
  EXPECT_EQ(bridge->restorePhysicalDisplays(), std::nullopt);
  EXPECT_EQ(lit(server->state), lit(original));
}

TEST_F(VirtualDisplayBridgeTest, DestroySwitchesThePhysicalDisplaysBackOnBeforeTheVirtualOneGoes) {
  ASSERT_EQ(bridge->createWidth(1280, 800, false), std::nullopt);
  ASSERT_EQ(bridge->deactivatePhysicalDisplays(), std::nullopt);
  bridge->destroy();
  EXPECT_EQ(bridge->displayID(), 0u);
  EXPECT_TRUE(server->monitors.empty());
  EXPECT_EQ(lit(server->state), lit(original));
  EXPECT_EQ(server->state.width, 3200u);
  EXPECT_EQ(server->state.height, 1080u);
}

TEST_F(VirtualDisplayBridgeTest, ANewBridgeRestoresWhatACrashedRunLeftAndRemovesItsDisplay) {
  ASSERT_EQ(bridge->createWidth(1280, 800, false), std::nullopt);
  ASSERT_EQ(bridge->deactivatePhysicalDisplays(), std::nullopt);
  const std::string arrangement = [&] {
    std::ifstream in(saved());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const auto crashed = server->state;
  const auto leftOver = server->monitors;
  bridge.reset();
  // Put the server back the way the crash left it.
  server->state = crashed;
  server->monitors = leftOver;
  std::ofstream(saved()) << arrangement;

  VirtualDisplayBridge next(server, saved());
  EXPECT_FALSE(next.physicalDisplaysDisabled());
  EXPECT_EQ(lit(server->state), lit(original));
  EXPECT_TRUE(server->monitors.empty());
  EXPECT_EQ(server->state.width, 3200u);
  EXPECT_FALSE(std::filesystem::exists(saved()));
}

TEST_F(VirtualDisplayBridgeTest, ANewBridgeRemovesAVirtualDisplayLeftUnderEitherNameAndNoOther) {
  struct Case {
    const char* name;
    bool removed;
  };
  for (const auto& c : {Case{"Halvix Remote Desktop", true}, Case{"Tessary Remote Desktop", true},
                        Case{"Projector Wall", false}}) {
    SCOPED_TRACE(c.name);
    bridge.reset();
    server->monitors.clear();
    server->setScreenSize(4480, 1080);
    server->setMonitor({c.name, {3200, 0, 1280, 800}, 339, 212});

    VirtualDisplayBridge next(server, saved());
    EXPECT_EQ(server->monitors.empty(), c.removed);
    EXPECT_EQ(server->state.width, c.removed ? 3200u : 4480u);
    EXPECT_EQ(lit(server->state), lit(original));
  }
}

TEST(SavedDisplayTest, RoundTripsThroughJson) {
  SavedDisplay d{7, 1920, -10, 9, display::DisplayMode::withRefresh(1280, 1024, 75), 3, 2, {"HDMI-1", "HDMI-2"}};
  d.mode->id = 42;
  EXPECT_EQ(SavedDisplay::fromJson(d.toJson()), d);
  EXPECT_EQ(d.bounds(), (display::DisplayRect{1920, -10, 1024, 1280})) << "turned a quarter";
  d.mode.reset();
  EXPECT_EQ(SavedDisplay::fromJson(d.toJson()), d);
}

}  // namespace
}  // namespace hx
