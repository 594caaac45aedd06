#include "host/app/remote_unlock_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/locked_use_fault.h"
#include "host/app/host_view_models.h"
#include "host/app/permission_rows.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_desktop_notifier.h"
#include "tests/support/fake_locked_use_system.h"
#include "tests/support/fake_login_item.h"
#include "tests/support/fake_permission_probe.h"
#include "tests/support/fake_service_registration.h"
#include "tests/support/fake_user_presence.h"

namespace hx {
namespace {

Bytes key(char c) { return Bytes(65, static_cast<std::uint8_t>(c)); }

const RemoteUnlockPlaces places{
    .lockerSetting = "/etc/halvix/screen-locker.json",
    .unit = "org.halvix.app.locked-use.service",
    .certifyCommand = "sudo /usr/libexec/halvix/HalvixLockedUseService --certify"};

RemoteUnlockFacts setUp() {
  return {.installed = true, .lockerSet = true, .serviceEnabled = true, .certified = true};
}

RemoteUnlockDevice device(std::string id, std::string name, bool approved, bool keyRegistered) {
  return {.id = std::move(id),
          .name = std::move(name),
          .approved = approved,
          .keyRegistered = keyRegistered};
}

TEST(RemoteUnlockShownTest, DevicesTakeTheirNamesFromThePairedOnesAndSortByName) {
  LockedUseController::Published published;
  published.enabled = true;
  published.reason = "On. Approved devices only.";
  published.registered = {{"dev-b", key('b')}, {"dev-a", key('a')}, {"dev-gone", key('g')}};
  published.approved = {{"dev-a", key('a')}, {"dev-old", key('o')}};
  const std::vector<DeviceIdentity> paired = {{.id = "dev-a", .name = "Phone"},
                                              {.id = "dev-b", .name = "Laptop"},
                                              {.id = "dev-old", .name = ""}};
  const auto shown = RemoteUnlockShown::of(published, paired, setUp(), places);
  EXPECT_TRUE(shown.present);
  EXPECT_TRUE(shown.enabled);
  EXPECT_EQ(shown.reason, "On. Approved devices only.");
  // Unpaired or unnamed devices show their identifiers.
  EXPECT_EQ(
      shown.devices,
      (std::vector<RemoteUnlockDevice>{
          device("dev-b", "Laptop", false, true), device("dev-a", "Phone", true, true),
          device("dev-gone", "dev-gone", false, true), device("dev-old", "dev-old", true, false)}));
  EXPECT_EQ(shown.waitingForApproval(), 2);
  EXPECT_TRUE(shown.missing.empty());
  EXPECT_EQ(RemoteUnlockSection::missingLine(shown), std::nullopt);

  const std::pair<const char*, const char*> statuses[] = {
      {"dev-b", "Waiting for your approval"}, {"dev-a", "Approved"}, {"dev-old", "Approved"}};
  for (const auto& [id, status] : statuses)
    EXPECT_EQ(RemoteUnlockSection::deviceStatus(*shown.withID(id)), status);
  EXPECT_TRUE(RemoteUnlockSection::approveShown(*shown.withID("dev-b")));
  EXPECT_FALSE(RemoteUnlockSection::approveShown(*shown.withID("dev-a")));
  EXPECT_FALSE(RemoteUnlockSection::approveShown(*shown.withID("dev-old")));
}

TEST(RemoteUnlockShownTest, DevicesAreFoundByIdentifierOrByAUniqueName) {
  RemoteUnlockShown shown;
  shown.devices = {device("1", "Phone", false, true), device("2", "Tablet", false, true),
                   device("3", "Tablet", false, true), device("Phone", "Other", false, true)};
  struct Case {
    const char* asked;
    const char* found;  // null: none
  };
  const Case cases[] = {{"1", "1"},          {"phone", "1"},      {"PHONE", "1"},
                        {"Phone", "Phone"},  {"Tablet", nullptr}, {"3", "3"},
                        {"nobody", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    const auto* d = shown.device(c.asked);
    if (c.found == nullptr) {
      EXPECT_EQ(d, nullptr) << c.asked;
    } else {
      ASSERT_NE(d, nullptr) << c.asked;
      EXPECT_EQ(d->id, c.found) << c.asked;
    }
  }
}

TEST(RemoteUnlockShownTest, TheMissingLineNamesEachMissingStepAndTheFirstCommand) {
  struct Case {
    const char* what;
    std::function<void(RemoteUnlockFacts&)> arrange;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"all set up", [](auto&) {}, std::nullopt},
      {"no locker setting", [](auto& f) { f.lockerSet = false; },
       "Still missing: the screen-locker setting. Next, run at the computer: sudo mkdir -p "
       "/etc/halvix && echo '{\"program\": "
       "\"/usr/bin/i3lock\", "
       "\"arguments\": []}' | sudo tee /etc/halvix/screen-locker.json"},
      {"no service, no certification",
       [](auto& f) {
         f.serviceEnabled = false;
         f.certified = false;
       },
       "Still missing: the lock service and this computer's certification. Next, run at the "
       "computer: sudo systemctl "
       "enable --now org.halvix.app.locked-use.service"},
      {"only the certification", [](auto& f) { f.certified = false; },
       "Still missing: this computer's certification. Next, run at the computer: sudo "
       "/usr/libexec/halvix/HalvixLockedUseService --certify"},
      {"nothing at all", [](auto& f) { f = {}; },
       "Still missing: the installed Halvix Host, the screen-locker setting, the lock service and "
       "this computer's "
       "certification. Next, run at the computer: sudo apt install ./halvix_*.deb, then start "
       "Halvix Host from the "
       "desktop's menu"},
      {"a Wayland desktop, which its reason explains",
       [](auto& f) {
         f = {};
         f.desktopRefusal = std::string(LockedUseController::waylandText);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    RemoteUnlockFacts facts = setUp();
    c.arrange(facts);
    const auto shown = RemoteUnlockShown::of({}, {}, facts, places);
    EXPECT_EQ(RemoteUnlockSection::missingLine(shown), c.line) << c.what;
    // Only a Wayland desktop's switch cannot be used at all.
    EXPECT_EQ(RemoteUnlockSection::switchEnabled(shown), !facts.desktopRefusal) << c.what;
  }
}

TEST(RemoteUnlockSectionTest, TheTrayLineFollowsTheState) {
  struct Case {
    const char* what;
    RemoteUnlockShown shown;
    const char* line;
  };
  RemoteUnlockShown on{.present = true, .enabled = true};
  RemoteUnlockShown busy = on;
  busy.busy = true;
  RemoteUnlockShown waiting = on;
  waiting.devices = {device("a", "A", false, true), device("b", "B", true, true)};
  RemoteUnlockShown twoWaiting = waiting;
  twoWaiting.devices.push_back(device("c", "C", false, true));
  RemoteUnlockShown local = waiting;
  local.localUnlockRequired = true;
  const Case cases[] = {{"off", {.present = true}, "Remote unlock: off"},
                        {"on", on, "Remote unlock: on"},
                        {"switching", busy, "Remote unlock: switching…"},
                        {"one waiting", waiting, "Remote unlock: 1 device waits for approval"},
                        {"two waiting", twoWaiting, "Remote unlock: 2 devices wait for approval"},
                        {"local unlock first", local, "Remote unlock: unlock here first"}};
  for (const auto& c : cases) EXPECT_EQ(RemoteUnlockSection::trayLine(c.shown), c.line) << c.what;
}

TEST(RemoteUnlockSectionTest, TheTrayMenuShowsTheLineOnlyForAHostWithRemoteUnlock) {
  HostViewState state;
  const auto find = [](const std::vector<HostMenuItem>& items) -> const HostMenuItem* {
    for (const auto& item : items)
      if (item.action == HostAction::remoteUnlock) return &item;
    return nullptr;
  };
  ASSERT_NE(find(hostMenuItems(state)), nullptr);
  EXPECT_FALSE(find(hostMenuItems(state))->shown);
  state.remoteUnlock = {.present = true, .enabled = true};
  const auto items = hostMenuItems(state);
  EXPECT_TRUE(find(items)->shown);
  EXPECT_EQ(find(items)->title, "Remote unlock: on");
}

TEST(RemoteUnlockSectionTest, OnlyKeysNewSinceTheLastStateAndNotApprovedAreAnnounced) {
  RemoteUnlockShown before;
  before.devices = {device("a", "A", false, true), device("b", "B", true, false)};
  RemoteUnlockShown now;
  now.devices = {device("a", "A", false, true), device("b", "B", true, true),
                 device("c", "C", false, true), device("d", "D", true, true)};
  EXPECT_EQ(RemoteUnlockSection::newlyRegistered(before, now),
            (std::vector<RemoteUnlockDevice>{device("c", "C", false, true)}));
  EXPECT_TRUE(RemoteUnlockSection::newlyRegistered(now, now).empty());
  EXPECT_EQ(RemoteUnlockSection::notificationTitle(device("c", "Phone", false, true)),
            "Phone asks to unlock this computer");
}

TEST(RemoteUnlockSectionTest, TheGuideGivesTheProcedureWithThisBuildsPlaces) {
  const auto content = PermissionGuideContent::of(PermissionKind::remoteUnlock,
                                                  RemoteUnlockSetup::installedModule());
  const auto build = RemoteUnlockPlaces::ofThisBuild();
  for (const std::string& part : {build.lockerSetting, "sudo systemctl enable --now " + build.unit,
                                  build.certifyCommand, RemoteUnlockSetup::shippedModule().string(),
                                  RemoteUnlockSetup::installedModule().string()}) {
    EXPECT_NE(content.instruction.find(part), std::string::npos)
        << part << " in " << content.instruction;
  }
  EXPECT_EQ(content.nextStep,
            "Then switch it on in Settings, Remote unlock, and approve each device there.");
  // The module ships in Halvix's own library folder, as the package has it.
  EXPECT_EQ(RemoteUnlockSetup::shippedModule().parent_path().filename(), "halvix");
}

// --- On the loop, with the real controller -----------------------------------------

class RemoteUnlockSettingsTest : public ::testing::Test {
 protected:
  void make() {
    controller = std::make_unique<LockedUseController>(
        loop,
        LockedUseController::Environment{
            .service = {.registration = &registration, .unit = "org.halvix.app.locked-use.service"},
            .system = &system,
            .presence = &presence,
            .launchAgent = &launchAgent,
            .permissions = &permissions,
            .runsInstalled = [this] { return installed; },
            .userID = 1000});
    settings = std::make_unique<RemoteUnlockSettings>(
        loop, RemoteUnlockSettings::Parts{.controller = *controller,
                                          .pairedDevices = [this] { return paired; },
                                          .readFacts =
                                              [this] {
                                                ++factReads;
                                                return facts;
                                              },
                                          .places = places,
                                          .notifier = notifier});
    settings->listen(
        [this](const RemoteUnlockShown&, const RemoteUnlockShown& now) { seen.push_back(now); });
  }

  ManualEventLoop loop;
  test::FakeServiceRegistration registration;
  test::FakeLockedUseSystem system;
  test::FakeUserPresence presence;
  test::FakeLoginItem launchAgent;
  test::FakePermissionProbe permissions;
  bool installed = true;
  std::vector<DeviceIdentity> paired = {{.id = "dev-1", .name = "Phone"}};
  RemoteUnlockFacts facts = setUp();
  int factReads = 0;
  std::shared_ptr<test::FakeDesktopNotifier> notifier =
      std::make_shared<test::FakeDesktopNotifier>();
  std::unique_ptr<LockedUseController> controller;
  std::unique_ptr<RemoteUnlockSettings> settings;
  std::vector<RemoteUnlockShown> seen;
};

TEST_F(RemoteUnlockSettingsTest, ARegisteredKeyIsAnnouncedOnceOnTheDesktop) {
  make();
  EXPECT_EQ(settings->shown().reason, "Turn on here, then approve each device.");
  controller->apply({.enabled = true, .registeredKeys = {{"dev-1", key('1')}}});
  ASSERT_TRUE(loop.runUntil([&] { return !notifier->shown().empty(); }));
  EXPECT_EQ(notifier->shown(),
            std::vector<std::string>{"Phone asks to unlock this computer | Approve it in Halvix "
                                     "Host: Settings, Remote unlock."});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().devices,
            (std::vector<RemoteUnlockDevice>{device("dev-1", "Phone", false, true)}));
  // The same key again, and the device's approval, announce nothing more.
  controller->apply({.enabled = true, .registeredKeys = {{"dev-1", key('1')}}});
  controller->apply({.enabled = true,
                     .authorizedDevices = {{"dev-1", key('1')}},
                     .registeredKeys = {{"dev-1", key('1')}}});
  loop.runUntilIdle();
  EXPECT_EQ(notifier->shown().size(), 1u);
  // A renamed device shows its new name once the devices change.
  paired.front().name = "Work phone";
  settings->devicesChanged();
  EXPECT_EQ(settings->shown().devices.front().name, "Work phone");
}

TEST_F(RemoteUnlockSettingsTest, ASwitchShowsItsFailureAndReadsTheFactsAgainWhenItEnds) {
  installed = false;
  make();
  const int readsBefore = factReads;
  settings->setEnabled(true);
  ASSERT_TRUE(loop.runUntil(
      [&] { return settings->shown().reason == LockedUseController::notInstalledText; }));
  EXPECT_FALSE(settings->shown().busy);
  EXPECT_FALSE(settings->shown().enabled);
  EXPECT_GT(factReads, readsBefore);
  // It went through busy on the way, and never touched start at login.
  EXPECT_TRUE(
      std::any_of(seen.begin(), seen.end(), [](const RemoteUnlockShown& s) { return s.busy; }));
  EXPECT_EQ(launchAgent.registrations, 0);
  // Check again reads the facts.
  facts.certified = false;
  settings->recheck();
  EXPECT_EQ(settings->shown().missing.size(), 1u);
}

TEST_F(RemoteUnlockSettingsTest, ApprovingAsksThePersonAndARefusalIsShown) {
  make();
  system.state = DesktopLockState::unlocked;
  controller->apply({.enabled = true, .registeredKeys = {{"dev-1", key('1')}}});
  presence.answer = false;
  settings->approve("dev-1", true);
  const std::string denied = LockedUseFault::denied().what();
  ASSERT_TRUE(loop.runUntil([&] { return settings->shown().reason == denied; }));
  EXPECT_EQ(presence.asked, std::vector<lockeduse::UserPresence::Purpose>{
                                lockeduse::UserPresence::Purpose::approveDevice});
  EXPECT_FALSE(settings->shown().withID("dev-1")->approved);
}

}  // namespace
}  // namespace hx
