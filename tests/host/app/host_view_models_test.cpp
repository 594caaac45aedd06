#include "host/app/host_view_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/runtime/computer_name.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Color = HostStatusPresentation::Color;

HostSnapshot hostWith(bool running, bool desired, std::optional<std::string> device) {
  HostSnapshot s;
  s.running = running;
  s.desiredRunning = desired;
  s.activeDevice = std::move(device);
  return s;
}

TEST(HostStatusPresentationTest, FirstRowThatHoldsDecides) {
  struct Case {
    HostSnapshot host;
    HostStatusPresentation expected;
  };
  const std::string warning = "desktopcomputer.trianglebadge.exclamationmark";
  const Case cases[] = {
      // A device in session beats every other state, also a host not running.
      {hostWith(true, true, "iPad"), {"iPad is connected", Color::blue, "desktopcomputer.and.arrow.down"}},
      {hostWith(false, false, "iPad"), {"iPad is connected", Color::blue, "desktopcomputer.and.arrow.down"}},
      {hostWith(true, true, std::nullopt), {"Remote access on", Color::green, "desktopcomputer"}},
      {hostWith(true, false, std::nullopt), {"Remote access on", Color::green, "desktopcomputer"}},
      {hostWith(false, true, std::nullopt), {"Connecting…", Color::orange, warning}},
      {hostWith(false, false, std::nullopt), {"Remote access off", Color::secondary, warning}},
  };
  for (const auto& c : cases) EXPECT_EQ(HostStatusPresentation::of(c.host), c.expected) << c.expected.text;
}

const HostMenuItem* find(const std::vector<HostMenuItem>& items, std::string_view title) {
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.title == title; });
  return it == items.end() ? nullptr : &*it;
}

std::vector<std::string> shownTitles(const std::vector<HostMenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    if (i.shown) out.push_back(i.kind == HostMenuItem::Kind::divider ? "-" : i.title);
  return out;
}

TEST(HostMenuTest, ItemsOfAConfiguredIdleHost) {
  HostViewState state;
  state.host.serviceAddress = "https://relay.test";
  state.sync = CodexSharedSyncStatus::readyDesktopClosed();
  state.computerName = "Studio";
  const auto items = hostMenuItems(state);
  EXPECT_EQ(shownTitles(items),
            (std::vector<std::string>{"Studio", "Remote access off", "Sync: Ready", "-", "Remote access", "Show code…",
                                      "Open Halvix Host…", "-", "Restore display", "Settings…", "-", "Quit"}));
  EXPECT_EQ(find(items, "Restore display")->shortcut, "Ctrl+Alt+Meta+Esc");
  EXPECT_EQ(find(items, "Settings…")->shortcut, "Ctrl+,");
  EXPECT_EQ(find(items, "Quit")->shortcut, "Ctrl+Q");
  EXPECT_EQ(find(items, "Quit")->action, HostAction::quit);
}

TEST(HostMenuTest, ItemsFollowTheState) {
  struct Case {
    const char* name;
    HostViewState state;
    // title → shown, enabled, checked
    std::vector<std::tuple<std::string, bool, bool, bool>> expected;
  };
  auto make = [](bool running, bool desired, std::optional<std::string> device, std::string address,
                 CodexSharedSyncStatus sync, bool restarting) {
    HostViewState s;
    s.host = hostWith(running, desired, std::move(device));
    s.host.serviceAddress = std::move(address);
    s.sync = std::move(sync);
    s.restartingDesktop = restarting;
    return s;
  };
  const std::string longReason(400, 'r');
  const Case cases[] = {
      {"connecting: switch on, no code",
       make(false, true, std::nullopt, "https://x.test", CodexSharedSyncStatus::synced("Codex"), false),
       {{"Remote access", true, true, true}, {"Show code…", true, false, false}, {"Connecting…", true, true, false},
        {"End session", false, true, false}, {"Add service…", false, true, false}, {"Sync: Shared", true, true, false}}},
      {"running with a device",
       make(true, true, "iPad", "https://x.test", CodexSharedSyncStatus::synced("Codex"), false),
       {{"Show code…", true, true, false}, {"End session", true, true, false}, {"iPad is connected", true, true, false}}},
      {"no valid address",
       make(false, false, std::nullopt, "http://x.test", CodexSharedSyncStatus::readyDesktopClosed(), false),
       {{"Add service…", true, true, false}, {"Remote access", true, true, false}}},
      {"desktop needs a restart",
       make(false, false, std::nullopt, "", CodexSharedSyncStatus::desktopNeedsRestart("Codex", "/x"), false),
       {{"Restart Codex", true, true, false}, {"Sync: Restart Codex to connect", true, true, false}}},
      {"restart under way",
       make(false, false, std::nullopt, "", CodexSharedSyncStatus::desktopNeedsRestart("Codex", "/x"), true),
       {{"Restarting…", true, false, false}}},
      {"unavailable with a long reason",
       make(false, false, std::nullopt, "", CodexSharedSyncStatus::unavailable(longReason), true),
       {{"Sync: " + longReason, true, true, false}, {"Restarting…", false, false, false}}},
  };
  for (const auto& c : cases) {
    const auto items = hostMenuItems(c.state);
    for (const auto& [title, shown, enabled, checked] : c.expected) {
      const auto* item = find(items, title);
      ASSERT_NE(item, nullptr) << c.name << ": " << title;
      EXPECT_EQ(item->shown, shown) << c.name << ": " << title;
      EXPECT_EQ(item->enabled, enabled) << c.name << ": " << title;
      EXPECT_EQ(item->checked, checked) << c.name << ": " << title;
    }
  }
}

TEST(HostMenuTest, ComputerMenuDiffersFromTheTrayMenu) {
  HostViewState state;
  state.host = hostWith(true, true, std::nullopt);
  const auto items = hostCommandItems(state);
  EXPECT_EQ(shownTitles(items), (std::vector<std::string>{"Remote access", "-", "Show code", "-", "Restore display"}));
  EXPECT_EQ(find(items, "Show code")->shortcut, "Shift+Ctrl+P");
  EXPECT_TRUE(find(items, "Show code")->enabled);
  EXPECT_EQ(find(items, "Restore display")->shortcut, "");
  state.host = hostWith(false, true, "iPad");
  const auto busy = hostCommandItems(state);
  EXPECT_FALSE(find(busy, "Show code")->enabled);
  EXPECT_TRUE(find(busy, "End session")->shown);
}

TEST(HostMenuTest, FirstLineFallsBackToThisComputer) {
  EXPECT_EQ(hostMenuItems(HostViewState{}).front().title, "This computer");
}

TEST(HostLaunchTest, MainWindowOpensWithoutAUsableAddressOrTray) {
  struct Case {
    std::string address;
    bool window;
  };
  const Case cases[] = {
      {" https://x.test ", false}, {"HTTPS://x.test", false}, {"https://x.test/relay", false},
      {"", true},                  {"http://x", true},        {"https://u@x", true},
      {"https://x?q", true},       {"https://x#f", true},     {"https://", true},
  };
  for (const auto& c : cases) {
    HostSnapshot s;
    s.serviceAddress = c.address;
    EXPECT_EQ(showsMainWindowAtLaunch(s, true), c.window) << '"' << c.address << '"';
    EXPECT_TRUE(showsMainWindowAtLaunch(s, false)) << "no tray: " << c.address;
  }
}

TEST(RemoteAccessSwitchTest, ReadsDesiredRunningAndAsksForStartOrStop) {
  EXPECT_TRUE(RemoteAccessSwitch::isOn(hostWith(false, true, std::nullopt)));
  EXPECT_FALSE(RemoteAccessSwitch::isOn(hostWith(true, false, std::nullopt)));
  EXPECT_EQ(RemoteAccessSwitch::toggled(true), RemoteAccessSwitch::Request::start);
  EXPECT_EQ(RemoteAccessSwitch::toggled(false), RemoteAccessSwitch::Request::stop);
}

TEST(ComputerNameTest, PrettyHostNameFromMachineInfo) {
  test::TempFolder folder;
  struct Case {
    const char* contents;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Anna's Laptop\"\nCHASSIS=laptop\n", "Anna's Laptop"},
      {"PRETTY_HOSTNAME='Quoted \\ name'\n", "Quoted \\ name"},
      {"PRETTY_HOSTNAME=Bare\\ name\n", "Bare name"},
      {"PRETTY_HOSTNAME=\n", std::nullopt},
      {"CHASSIS=desktop\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto file = folder.path() / "machine-info";
    std::ofstream(file) << c.contents;
    EXPECT_EQ(prettyHostName(file), c.expected) << c.contents;
  }
  EXPECT_EQ(prettyHostName(folder.path() / "missing"), std::nullopt);
  EXPECT_TRUE(computerName().has_value());
}

}  // namespace
}  // namespace hx
