// The main window's rules without a display: the sidebar, the overview's
// sections and the device list with its removal texts.

#include <gtest/gtest.h>

#include "host/app/main_window_models.h"

namespace hx {
namespace {

DeviceIdentity device(std::string id, std::string name, std::optional<std::string> model = std::nullopt) {
  DeviceIdentity d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.hardwareModel = std::move(model);
  return d;
}

HostViewState withAddress(std::string address) {
  HostViewState state;
  state.host.serviceAddress = std::move(address);
  return state;
}

TEST(MainWindowSidebar, BadgeOnlyAboveZeroAndAClearedPaneShowsTheOverview) {
  struct Case {
    int devices;
    std::optional<int> badge;
  };
  for (const auto& c : {Case{0, std::nullopt}, Case{1, 1}, Case{3, 3}}) {
    HostSnapshot host;
    for (int i = 0; i < c.devices; ++i) host.pairedDevices.push_back(device(std::to_string(i), "iPad"));
    const auto rows = Sidebar::rows(host);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].title, "Overview");
    EXPECT_EQ(rows[1].title, "Pair device");
    EXPECT_EQ(rows[2].title, "Devices");
    EXPECT_EQ(rows[2].badge, c.badge) << c.devices << " devices";
    EXPECT_FALSE(rows[0].badge || rows[1].badge);
  }
  HostNavigation navigation;
  navigation.pane.reset();
  EXPECT_EQ(navigation.shown(), HostPane::overview);
}

TEST(MainWindowOverview, SwitchAndErrorFollowTheAddress) {
  struct Case {
    std::string address;
    bool desired;
    bool enabled;
    bool errorShown;
    std::string help;
  };
  for (const auto& c : {
           Case{"https://relay.test", true, true, true, "Device access is allowed"},
           Case{"https://relay.test", false, true, true, "Turn on remote access"},
           // Without a usable address the error says why the switch is off.
           Case{"", false, false, true, "Turn on remote access"},
           Case{"http://relay.test", true, false, true, "Device access is allowed"},
       }) {
    auto state = withAddress(c.address);
    state.host.desiredRunning = c.desired;
    state.host.error = "Enter a valid HTTPS server address.";
    const auto m = OverviewModel::of(state, std::nullopt);
    EXPECT_EQ(m.switchOn, c.desired) << c.address;
    EXPECT_EQ(m.switchEnabled, c.enabled) << c.address;
    EXPECT_EQ(m.error.has_value(), c.errorShown) << c.address;
    EXPECT_EQ(m.switchHelp, c.help) << c.address;
  }
}

TEST(MainWindowOverview, NameSymbolsAndTheDevicesSection) {
  auto state = withAddress("https://relay.test");
  auto m = OverviewModel::of(state, std::nullopt);
  EXPECT_EQ(m.computerName, "This computer");
  EXPECT_EQ(m.macSymbol, "laptopcomputer.and.iphone") << "no model";
  EXPECT_FALSE(m.showCodeEnabled) << "not running";
  EXPECT_EQ(m.deviceCount, 0);
  EXPECT_FALSE(m.session);

  state.computerName = "Studio";
  state.host.running = true;
  state.host.status = "Waiting for device";
  m = OverviewModel::of(state, "MacBookPro18,3");
  EXPECT_EQ(m.computerName, "Studio");
  EXPECT_EQ(m.macSymbol, "macbook");
  EXPECT_EQ(m.status, "Waiting for device");
  EXPECT_TRUE(m.showCodeEnabled);
  EXPECT_EQ(m.presentation.color, HostStatusPresentation::Color::green);
}

TEST(MainWindowOverview, SessionSectionOnlyInSessionWithTheDevicesIconByIdentifier) {
  struct Case {
    const char* what;
    std::optional<std::string> activeID;
    std::string symbol;
  };
  for (const auto& c : {
           Case{"the second iPad", "b", "ipad"},
           Case{"no paired device matches", "gone", "laptopcomputer.and.iphone"},
           Case{"no identifier", std::nullopt, "laptopcomputer.and.iphone"},
       }) {
    auto state = withAddress("https://relay.test");
    state.host.pairedDevices = {device("a", "iPad"), device("b", "iPad", "iPad13,4")};
    state.host.activeDevice = "iPad";
    state.host.activeDeviceID = c.activeID;
    const auto m = OverviewModel::of(state, std::nullopt);
    ASSERT_TRUE(m.session) << c.what;
    EXPECT_EQ(m.session->name, "iPad");
    EXPECT_EQ(m.session->systemImage, c.symbol) << c.what;
  }
}

TEST(MainWindowDevices, OnlyTheDeviceInSessionIsConnectedEvenWhenNamesRepeat) {
  HostSnapshot host;
  host.pairedDevices = {device("a", "iPad", "iPad8,1"), device("b", "iPad", "iPad13,4"), device("c", "Phone")};
  host.activeDevice = "iPad";
  host.activeDeviceID = "b";
  const auto m = DevicesModel::of(host);
  ASSERT_EQ(m.rows.size(), 3u);
  EXPECT_FALSE(m.rows[0].connected);
  EXPECT_TRUE(m.rows[1].connected);
  EXPECT_EQ(DevicesModel::removalMessage(m.rows[0]), "You'll need to pair again.");
  EXPECT_EQ(DevicesModel::removalMessage(m.rows[1]), "The current session will end.");
  EXPECT_EQ(DevicesModel::menuTitles(m.rows[0]), std::vector<std::string>{"Remove…"});
  EXPECT_EQ(DevicesModel::menuTitles(m.rows[1]), (std::vector<std::string>{"End session", "Remove…"}));
  EXPECT_EQ(m.rows[1].model, "iPad13,4");
  EXPECT_EQ(m.rows[1].systemImage, "ipad");
  EXPECT_FALSE(m.rows[2].model) << "no model: the name alone";
  EXPECT_EQ(m.rows[2].systemImage, "laptopcomputer.and.iphone");

  host.activeDevice.reset();
  host.activeDeviceID.reset();
  for (const auto& row : DevicesModel::of(host).rows) EXPECT_FALSE(row.connected) << row.id;
}

TEST(MainWindowDevices, PairDeviceOnlyWhileRunning) {
  HostSnapshot host;
  EXPECT_TRUE(DevicesModel::of(host).rows.empty());
  EXPECT_FALSE(DevicesModel::of(host).pairEnabled);
  host.running = true;
  EXPECT_TRUE(DevicesModel::of(host).pairEnabled);
}

}  // namespace
}  // namespace hx
