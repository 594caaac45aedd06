// The window discovery's decisions over recorded tool outputs, a window list
// and accessibility trees that the tests set up.
#include "host/simulator/simulator_window_discovery.h"

#include <signal.h>

#include "tests/host/simulator/simulator_fixtures.h"
#include "tests/support/fake_window_list.h"

namespace hx::test {
namespace {

constexpr std::int32_t simulatorPid = 4242;
const Uuid iPhone15 = *Uuid::parse("5C1F0E36-0B0A-4A4C-9C4B-0F6E3B9B8A11");
const Uuid iPhone15Pro = *Uuid::parse("9A3E4D22-7C61-4E85-B2D4-3F1A6C0E5D27");
const Uuid iPhone15ProMax = *Uuid::parse("E7B6A1F0-3D2C-4B59-8F17-6A2E9C4D0B38");
const Uuid iPadAir = *Uuid::parse("2D8F5B13-96A4-4C0E-A1B7-C54E7F3A9D60");
const std::string enDash = " \u2013 ";

// Windows and their screens. The phones' screens (393 x 852, 430 x 932) and
// the tablet's (820 x 1180) have their device types' aspects.
const WindowRect phoneWindow{100, 100, 433, 892};
const WindowRect phoneScreen{120, 120, 393, 852};
const WindowRect phoneWindowTurned{100, 100, 892, 433};
const WindowRect phoneScreenTurned{120, 120, 852, 393};
const WindowRect maxWindow{600, 80, 470, 972};
const WindowRect maxScreen{620, 100, 430, 932};
const WindowRect padWindow{1100, 60, 860, 1220};
const WindowRect padScreen{1120, 80, 820, 1180};

TEST(SimulatorTitles, MatchTheNameAloneOrFollowedByASeparator) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"iPhone 15", "iPhone 15", true},
      {"iPhone 15 \u2013 iOS 17.4", "iPhone 15", true},
      {"iPhone 15 - iOS 17.4", "iPhone 15", true},
      {"iPhone 15 \u2014 iOS 17.4", "iPhone 15", true},
      {"iPhone 15 Pro \u2013 iOS 17.4", "iPhone 15", false},
      {"iPhone 15-iOS 17.4", "iPhone 15", false},
      {"iPhone 15 \u2013", "iPhone 15", false},
      {"iPhone 1", "iPhone 15", false},
      {"My iPhone 15", "iPhone 15", false},
  };
  for (const auto& [title, name, matches] : cases)
    EXPECT_EQ(SimulatorWindowDiscovery::titleMatches(title, name), matches)
        << title << " / " << name;
}

// A simulator window's tree as the simulator builds it: the window, a group
// as large as the window, the screen inside it beside a toolbar.
std::shared_ptr<FakeElement> simulatorTree(const std::string& title, WindowRect bounds,
                                           WindowRect screen,
                                           const std::string& screenRole = "AXGroup") {
  auto window = std::make_shared<FakeElement>();
  window->rect = bounds;
  window->titleText = title;
  window->roleName = "AXWindow";
  auto content = window->add(bounds);
  content->add(WindowRect{bounds.x, bounds.y, bounds.width, 28}, "AXToolbar");
  content->add(screen, screenRole);
  return window;
}

TEST(SimulatorScreenSearch, FindsTheLargestElementOfTheDevicesShape) {
  const double aspect = 1179.0 / 2556.0;
  struct Case {
    const char* name;
    std::shared_ptr<FakeElement> (*build)();
    std::optional<WindowRect> expected;
  };
  const Case cases[] = {
      {"screen inside a group", [] { return simulatorTree("t", phoneWindow, phoneScreen); },
       phoneScreen},
      {"screen as an image", [] { return simulatorTree("t", phoneWindow, phoneScreen, "AXImage"); },
       phoneScreen},
      {"role of no screen", [] { return simulatorTree("t", phoneWindow, phoneScreen, "AXButton"); },
       std::nullopt},
      {"no role", [] { return simulatorTree("t", phoneWindow, phoneScreen, ""); }, std::nullopt},
      {"shape off by more than 0.004",
       [] {
         return simulatorTree("t", phoneWindow, {120, 120, 393 * 1.005, 852});
       },
       std::nullopt},
      {"shape off by less than 0.004",
       [] {
         return simulatorTree("t", phoneWindow, {120, 120, 393 * 1.003, 852});
       },
       WindowRect{120, 120, 393 * 1.003, 852}},
      {"side below 80",
       [] {
         return simulatorTree("t", phoneWindow, {120, 120, 79, 79 / (1179.0 / 2556.0)});
       },
       std::nullopt},
      {"beyond the window by more than 1",
       [] {
         return simulatorTree("t", phoneWindow, {98, 120, 393, 852});
       },
       std::nullopt},
      {"beyond the window by 1",
       [] {
         return simulatorTree("t", phoneWindow, {99, 120, 393, 852});
       },
       WindowRect{99, 120, 393, 852}},
      {"no position or size",
       [] {
         auto window = simulatorTree("t", phoneWindow, phoneScreen);
         std::static_pointer_cast<FakeElement>(window->kids[0])->rect.reset();
         return window;
       },
       std::nullopt},
      {"largest of two, the earliest of equal ones",
       [] {
         auto window = std::make_shared<FakeElement>();
         window->add(WindowRect{120, 120, 196.5, 426});
         window->add(WindowRect{130, 120, 393, 852});
         window->add(WindowRect{120, 120, 393, 852});
         return window;
       },
       WindowRect{130, 120, 393, 852}},
      {"eighth level",
       [] {
         auto window = std::make_shared<FakeElement>();
         auto level = window->add(phoneWindow);
         for (int i = 0; i < 6; ++i) level = level->add(phoneWindow);
         level->add(phoneScreen);
         return window;
       },
       phoneScreen},
      {"ninth level",
       [] {
         auto window = std::make_shared<FakeElement>();
         auto level = window->add(phoneWindow);
         for (int i = 0; i < 7; ++i) level = level->add(phoneWindow);
         level->add(phoneScreen);
         return window;
       },
       std::nullopt},
      {"25th child",
       [] {
         auto window = std::make_shared<FakeElement>();
         for (int i = 0; i < 24; ++i) window->add(WindowRect{100, 100, 100, 100}, "AXButton");
         window->add(phoneScreen);
         return window;
       },
       std::nullopt},
      {"below the 17th element carried",
       [] {
         auto window = std::make_shared<FakeElement>();
         for (int i = 0; i < 16; ++i) window->add(phoneWindow);
         window->add(phoneWindow)->add(phoneScreen);
         return window;
       },
       std::nullopt},
      {"below the 16th element carried",
       [] {
         auto window = std::make_shared<FakeElement>();
         for (int i = 0; i < 15; ++i) window->add(phoneWindow);
         window->add(phoneWindow)->add(phoneScreen);
         return window;
       },
       phoneScreen},
  };
  for (const auto& c : cases) {
    auto window = c.build();
    EXPECT_EQ(findSimulatorScreen(*window, phoneWindow, aspect), c.expected) << c.name;
  }
}

class Discovery : public testing::Test {
 protected:
  Discovery() {
    tools_.setSimctl(recorded("simctl-list.json"));
    tools_.setDevicectlOrientation("rot0");
    system_.addRecordedDimensions();
    system_.vendorOwners = {simulatorPid};
  }

  // A simulator window on screen, behind those shown before, with its tree.
  void show(std::uint32_t number, const std::string& title, WindowRect bounds, WindowRect screen,
            std::int32_t pid = simulatorPid) {
    windows_.windows.push_back({number, pid, "com.apple.iphonesimulator", title, bounds, 0, true});
    tree_.windows[pid].push_back(simulatorTree(title, bounds, screen));
  }
  std::optional<SimulatorWindow> lookup(std::optional<std::string> model = std::nullopt,
                                        std::optional<SimulatorWindow> current = std::nullopt) {
    auto result = finish(loop_, discovery_.lookup(std::move(model), std::move(current)));
    return result ? *result : std::nullopt;
  }
  SimulatorWindow expected(std::uint32_t number, WindowRect bounds, WindowRect screen, Uuid device,
                           std::string orientation = "portrait") {
    return {number,
            simulatorPid,
            bounds,
            screen,
            device,
            ToolStandIns::kDeveloperDirectory,
            std::move(orientation)};
  }
  void setSimctl(void (*change)(Json&)) {
    Json list = recorded("simctl-list.json");
    change(list);
    tools_.setSimctl(list);
  }

  ManualEventLoop loop_;
  ToolStandIns tools_;
  SimulatorToolRunner runner_{loop_, tools_.programs()};
  FakeWindowList windows_;
  FakeAccessibilityTree tree_;
  FakeSimulatorSystem system_;
  SimulatorWindowDiscovery discovery_{loop_, {windows_, tree_, system_, runner_}};
};

Json& device(Json& list, const Uuid& id) {
  for (auto& [runtime, devices] : list["devices"].items())
    for (auto& d : devices)
      if (d["udid"] == id.toString()) return d;
  throw std::runtime_error("no such device in the recording");
}

TEST_F(Discovery, FindsTheWindowOfABootedDevice) {
  show(31, "iPhone 15" + enDash + "iOS 17.4", phoneWindow, phoneScreen);
  EXPECT_EQ(lookup(), expected(31, phoneWindow, phoneScreen, iPhone15));
  EXPECT_EQ(tools_.calls(), (std::vector<std::string>{
                                "|xcode-select --print-path",
                                std::string(ToolStandIns::kDeveloperDirectory) + "|simctl list -j",
                                std::string(ToolStandIns::kDeveloperDirectory) +
                                    "|devicectl device info displays --device " +
                                    iPhone15.toString() + " --timeout 5 -j -",
                            }));
  EXPECT_EQ(tree_.timeouts, std::vector<Seconds>{Seconds(0.2)});
}

TEST_F(Discovery, CatalogHoldsEachBootedPhoneAndTabletOfOneName) {
  setSimctl([](Json& list) {
    // A second booted device named like another: neither can be told by its
    // window, so both go.
    Json twin = device(list, iPhone15Pro);
    twin["udid"] = "0F6D2C11-8E4B-4A57-9B3C-2D1E0A9F8B76";
    list["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-4"].push_back(twin);
    // Malformed entries are passed over.
    Json bad = device(list, iPhone15);
    bad["udid"] = "not a uuid";
    bad["name"] = "Bad";
    list["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-4"].push_back(bad);
    bad["udid"] = "1E0C9A5B-7D3F-4B21-8C64-5A9E2F0D1B37";
    bad["deviceTypeIdentifier"] = "com.apple.CoreSimulator.SimDeviceType.unknown";
    list["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-4"].push_back(bad);
  });
  show(31, "iPhone 15", phoneWindow, phoneScreen);
  ASSERT_TRUE(lookup());
  const auto& devices = discovery_.devices();
  std::vector<std::string> names;
  for (const auto& [name, d] : devices) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"iPad Air 11-inch (M2)", "iPhone 15", "iPhone 15 Pro Max"}));
  EXPECT_EQ(devices.at("iPhone 15"),
            (SimulatorWindowDiscovery::BootedDevice{iPhone15, 1179.0 / 2556.0, "iPhone15,4"}));
  EXPECT_EQ(devices.at("iPad Air 11-inch (M2)").model, "iPad14,8");
  EXPECT_EQ(discovery_.developerDirectory(), ToolStandIns::kDeveloperDirectory);

  // A device type whose screen is not taller than wide, or whose
  // capabilities cannot be read, has no devices in the catalog.
  for (const auto& [name, width] :
       std::vector<std::pair<std::string, double>>{{"square", 2556}, {"missing", -1}}) {
    SCOPED_TRACE(name);
    const std::string path =
        "/Applications/Xcode.app/Contents/Developer/Platforms/iPhoneOS.platform/Library/"
        "Developer/CoreSimulator/Profiles/DeviceTypes/iPhone 15.simdevicetype/Contents/"
        "Resources/capabilities.plist";
    if (width < 0) {
      system_.dimensions.erase(path);
    } else {
      system_.dimensions[path] = {width, 2556};
    }
    EXPECT_FALSE(lookup());
    EXPECT_FALSE(discovery_.devices().contains("iPhone 15"));
  }
}

TEST_F(Discovery, KeepsOnlyTheSimulatorsOrdinaryWindows) {
  struct Case {
    const char* name;
    void (*change)(WindowInfo&);
  };
  const Case cases[] = {
      {"another application", [](WindowInfo& w) { w.ownerIdentifier = "org.example.viewer"; }},
      {"a floating panel", [](WindowInfo& w) { w.layer = 3; }},
      {"no title", [](WindowInfo& w) { w.name.reset(); }},
      {"a title of no booted device", [](WindowInfo& w) { w.name = "iPhone SE (3rd generation)"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows_.windows.clear();
    tree_.windows.clear();
    show(31, "iPhone 15", phoneWindow, phoneScreen);
    c.change(windows_.windows[0]);
    EXPECT_FALSE(lookup());
  }
  // The devices' own application counts as the simulator too.
  windows_.windows[0] = {31, simulatorPid, "com.apple.dt.Devices", "iPhone 15", phoneWindow,
                         0,  true};
  EXPECT_TRUE(lookup());
  windows_.unreadable = true;
  EXPECT_FALSE(lookup());
}

TEST_F(Discovery, WithoutSimulatorWindowsNoToolRuns) {
  windows_.windows.push_back({5, 77, "org.example.editor", "iPhone 15", phoneWindow, 0, true});
  EXPECT_FALSE(lookup());
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(Discovery, TakesTheLongestNameATitleMatches) {
  show(40, "iPhone 15 Pro Max" + enDash + "iOS 17.4", maxWindow, maxScreen);
  EXPECT_EQ(lookup(), expected(40, maxWindow, maxScreen, iPhone15ProMax));
}

TEST_F(Discovery, SeveralDevicesOfOneModel) {
  // Two iPhone 15 Pro devices under their own names; one name begins with the
  // other.
  setSimctl([](Json& list) {
    Json second = device(list, iPhone15Pro);
    second["udid"] = "0F6D2C11-8E4B-4A57-9B3C-2D1E0A9F8B76";
    second["name"] = "iPhone 15 Pro (2)";
    list["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-4"].push_back(second);
  });
  const Uuid secondPro = *Uuid::parse("0F6D2C11-8E4B-4A57-9B3C-2D1E0A9F8B76");
  show(52, "iPhone 15 Pro (2)" + enDash + "iOS 17.4", phoneWindow, phoneScreen);
  show(51, "iPhone 15 Pro" + enDash + "iOS 17.4", maxWindow, WindowRect{620, 100, 393, 852});
  // The front one of the preferred model.
  const auto front = lookup("iPhone16,1");
  ASSERT_TRUE(front);
  EXPECT_EQ(front->deviceID, secondPro);
  EXPECT_EQ(front->id, 52u);
  // Following the other: only that window, with its own device.
  const SimulatorWindow back = expected(51, maxWindow, WindowRect{620, 100, 393, 852}, iPhone15Pro);
  EXPECT_EQ(lookup("iPhone16,1", back), back);
  // A window of the same number showing another device is not the one followed.
  SimulatorWindow moved = back;
  moved.deviceID = secondPro;
  EXPECT_FALSE(lookup("iPhone16,1", moved));
}

TEST_F(Discovery, TriesThePreferredModelThenItsFamilyThenTheRest) {
  show(31, "iPhone 15", phoneWindow, phoneScreen);
  show(40, "iPhone 15 Pro Max", maxWindow, maxScreen);
  show(60, "iPad Air 11-inch (M2)", padWindow, padScreen);
  const std::tuple<std::optional<std::string>, std::uint32_t> cases[] = {
      {std::nullopt, 31},  // phones first, front to back
      {"iPhone16,2", 40},  // the preferred model
      {"iPad13,4", 60},    // a tablet not booted: another tablet first
      {"iPad14,8", 60},   {"AppleTV11,1", 31},
  };
  for (const auto& [model, window] : cases) {
    const auto found = lookup(model);
    ASSERT_TRUE(found) << model.value_or("none");
    EXPECT_EQ(found->id, window) << model.value_or("none");
  }
  // A candidate that fails lets the next one through.
  tree_.windows[simulatorPid].erase(tree_.windows[simulatorPid].begin());
  EXPECT_EQ(lookup()->id, 40u);
}

TEST_F(Discovery, RenamedDeviceIsFoundOnceTheCatalogIsRebuilt) {
  show(31, "iPhone 15" + enDash + "iOS 17.4", phoneWindow, phoneScreen);
  const auto first = lookup();
  ASSERT_TRUE(first);

  // The device is renamed; its window's title follows at once.
  setSimctl([](Json& list) { device(list, iPhone15)["name"] = "Test Phone"; });
  windows_.windows[0].name = "Test Phone" + enDash + "iOS 17.4";
  std::static_pointer_cast<FakeElement>(tree_.windows[simulatorPid][0])->titleText =
      windows_.windows[0].name;
  // While the window is followed, the catalog is at most 5 seconds old.
  loop_.advance(Seconds(4.9));
  EXPECT_FALSE(lookup(std::nullopt, first));
  EXPECT_EQ(tools_.count("simctl"), 1u);
  loop_.advance(Seconds(0.1));
  const auto again = lookup(std::nullopt, first);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->isSameTarget(*first));
  EXPECT_EQ(tools_.count("simctl"), 2u);
  // Without a followed window the catalog is rebuilt every time.
  lookup();
  EXPECT_EQ(tools_.count("simctl"), 3u);
}

TEST_F(Discovery, RotatedDeviceIsFoundTurnedAndItsPoseReused) {
  tools_.setDevicectlOrientation("rot90");
  show(31, "iPhone 15", phoneWindowTurned, phoneScreenTurned);
  const auto turned = lookup();
  EXPECT_EQ(turned, expected(31, phoneWindowTurned, phoneScreenTurned, iPhone15, "landscapeRight"));
  EXPECT_EQ(tools_.count("devicectl"), 1u);

  // Within 2 seconds, the same device still wider than tall: no new question.
  loop_.advance(Seconds(1.9));
  EXPECT_EQ(lookup(std::nullopt, turned), turned);
  EXPECT_EQ(tools_.count("devicectl"), 1u);
  loop_.advance(Seconds(0.1));
  EXPECT_EQ(lookup(std::nullopt, turned), turned);
  EXPECT_EQ(tools_.count("devicectl"), 2u);

  // Turned back: the screen's shape changed, so the pose is asked for again.
  tools_.setDevicectlOrientation("rot0");
  windows_.windows.clear();
  tree_.windows.clear();
  show(31, "iPhone 15", phoneWindow, phoneScreen);
  loop_.advance(Seconds(0.5));
  const auto upright = lookup(std::nullopt, turned);
  EXPECT_EQ(upright, expected(31, phoneWindow, phoneScreen, iPhone15, "portrait"));
  EXPECT_FALSE(upright->isSameTarget(*turned)) << "the follower re-targets";
  EXPECT_EQ(tools_.count("devicectl"), 3u);
}

TEST_F(Discovery, OrientationFromTheToolElseThePreferenceElsePortrait) {
  struct Case {
    const char* name;
    std::optional<std::string> devicectl;  // currentOrientation; nothing: the tool fails
    std::optional<std::string> preference;
    bool landscape;
    std::optional<std::string> orientation;  // nothing: the window is rejected
  };
  const Case cases[] = {
      {"rot0", "rot0", std::nullopt, false, "portrait"},
      {"rot180", "rot180", "LandscapeLeft", false, "portraitUpsideDown"},
      {"rot270", "rot270", std::nullopt, true, "landscapeLeft"},
      {"rot270 on a tall screen", "rot270", std::nullopt, false, std::nullopt},
      {"rot0 on a wide screen", "rot0", std::nullopt, true, std::nullopt},
      {"unknown name, preference", "rot45", "LandscapeRight", true, "landscapeRight"},
      {"tool fails, preference", std::nullopt, "portraitUpsideDown", false, "portraitUpsideDown"},
      {"tool fails, no preference", std::nullopt, std::nullopt, false, "portrait"},
      {"preference of another kind", std::nullopt, "FaceUp", false, "faceUp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualEventLoop loop;
    ToolStandIns tools;
    tools.setSimctl(recorded("simctl-list.json"));
    if (c.devicectl) tools.setDevicectlOrientation(*c.devicectl, iPhone15);
    SimulatorToolRunner runner(loop, tools.programs());
    FakeWindowList windows;
    FakeAccessibilityTree tree;
    FakeSimulatorSystem system;
    system.addRecordedDimensions();
    system.vendorOwners = {simulatorPid};
    if (c.preference) system.orientations[iPhone15] = *c.preference;
    const WindowRect bounds = c.landscape ? phoneWindowTurned : phoneWindow;
    const WindowRect screen = c.landscape ? phoneScreenTurned : phoneScreen;
    windows.windows.push_back(
        {31, simulatorPid, "com.apple.iphonesimulator", "iPhone 15", bounds, 0, true});
    tree.windows[simulatorPid].push_back(simulatorTree("iPhone 15", bounds, screen));
    SimulatorWindowDiscovery discovery(loop, {windows, tree, system, runner});
    const auto found = finish(loop, discovery.lookup(std::nullopt, std::nullopt));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), c.orientation.has_value());
    if (*found && c.orientation) {
      EXPECT_EQ((*found)->orientation, *c.orientation);
    }
  }
}

TEST_F(Discovery, AccessibilityWindowMustBeTheListedOne) {
  show(31, "iPhone 15", phoneWindow, phoneScreen);
  auto& trees = tree_.windows[simulatorPid];
  // Before the real one: a window elsewhere, one of another title, and one
  // without a screen.
  auto elsewhere = simulatorTree("iPhone 15", {0, 0, 433, 892}, {20, 20, 393, 852});
  auto retitled = simulatorTree("Settings", phoneWindow, phoneScreen);
  auto blank = simulatorTree("iPhone 15", phoneWindow, phoneScreen, "AXButton");
  trees.insert(trees.begin(), {elsewhere, retitled, blank});
  EXPECT_EQ(lookup(), expected(31, phoneWindow, phoneScreen, iPhone15));
  trees.pop_back();
  EXPECT_FALSE(lookup());
}

TEST_F(Discovery, OwnerIsCheckedOncePerProcessWhileItKeepsWindows) {
  show(31, "iPhone 15", phoneWindow, phoneScreen);
  EXPECT_TRUE(lookup());
  EXPECT_TRUE(lookup());
  EXPECT_EQ(system_.ownerChecks[simulatorPid], 1);

  // The simulator quits; a process that later has its ID is checked anew.
  const auto shown = windows_.windows;
  windows_.windows.clear();
  EXPECT_FALSE(lookup());
  windows_.windows = shown;
  system_.vendorOwners.clear();
  EXPECT_FALSE(lookup());
  EXPECT_EQ(system_.ownerChecks[simulatorPid], 2);
}

TEST_F(Discovery, ToolThatHangsIsStoppedAfterSixSeconds) {
  tools_.hang("simctl");
  show(31, "iPhone 15", phoneWindow, phoneScreen);
  auto result = std::make_shared<std::optional<std::optional<SimulatorWindow>>>();
  spawn(loop_, "lookup", [this, result]() -> Task<void> {
    result->emplace(co_await discovery_.lookup(std::nullopt, std::nullopt));
  });
  ASSERT_TRUE(loop_.runUntil([&] { return tools_.count("simctl") == 1; }));
  loop_.advance(Seconds(5.9));
  loop_.runUntil([&] { return result->has_value(); }, Seconds(0.2));
  EXPECT_FALSE(result->has_value());
  loop_.advance(Seconds(0.1));
  ASSERT_TRUE(loop_.runUntil([&] { return result->has_value(); }));
  EXPECT_EQ(**result, std::nullopt);
  EXPECT_TRUE(discovery_.devices().empty());
}

TEST_F(Discovery, LookupsRunOneAtATime) {
  tools_.hang("simctl");
  show(31, "iPhone 15", phoneWindow, phoneScreen);
  std::vector<int> ended;
  for (int i = 0; i < 2; ++i) {
    spawn(loop_, "lookup", [this, &ended, i]() -> Task<void> {
      co_await discovery_.lookup(std::nullopt, std::nullopt);
      ended.push_back(i);
    });
  }
  ASSERT_TRUE(loop_.runUntil([&] { return tools_.count("simctl") == 1; }));
  loop_.runUntilIdle();
  EXPECT_EQ(tools_.count("xcode-select"), 1u) << "the second lookup waits for the first";
  loop_.advance(SimulatorToolRunner::kTimeLimit);
  ASSERT_TRUE(loop_.runUntil([&] { return tools_.count("simctl") == 2; }));
  loop_.advance(SimulatorToolRunner::kTimeLimit);
  ASSERT_TRUE(loop_.runUntil([&] { return ended.size() == 2; }));
  EXPECT_EQ(ended, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace hx::test
