// The person's remote unlock on the real controller, against the scripted
// locked-use service on a real socket: a device registers its key, the
// desktop and the console say so, the person approves it (asked at the
// computer) and removes it again.

#include "host/app/remote_unlock_settings.h"
#include "host/app/unlock_console.h"
#include "tests/host/lockeduse/locked_use_controller_fixture.h"
#include "tests/support/fake_desktop_notifier.h"

namespace hx {
namespace {

class RemoteUnlockFlowTest : public LockedUseControllerTest {};

TEST_F(RemoteUnlockFlowTest, ADeviceThatRegistersIsAnnouncedThenApprovedAndRemovedFromTheConsole) {
  const LockedUseServiceReply on{.enabled = true};
  LockedUseServiceReply registered = on;
  registered.registeredKeys = {{"P", key('p')}};
  LockedUseServiceReply approved = registered;
  approved.authorizedDevices = {{"P", key('p')}};
  Json script = Json::object();
  script["status"] = Json::array({respond(on)});
  script["registerKey"] = Json::array({respond(registered)});
  script["approve"] = Json::array({respond(approved)});
  script["revoke"] = Json::array({respond(registered)});
  startService(std::move(script));
  makeController();

  auto notifier = std::make_shared<test::FakeDesktopNotifier>();
  RemoteUnlockSettings settings(
      loop,
      {.controller = *controller,
       .pairedDevices = [] { return std::vector<DeviceIdentity>{{.id = "P", .name = "Phone"}}; },
       .readFacts =
           [] {
             return RemoteUnlockFacts{
                 .installed = true, .lockerSet = true, .serviceEnabled = true, .certified = true};
           },
       .notifier = notifier});
  std::vector<std::string> lines;
  UnlockConsole console(
      {.shown = [&]() -> const RemoteUnlockShown& { return settings.shown(); },
       .setEnabled = [&](bool value) { settings.setEnabled(value); },
       .approve = [&](const std::string& id, bool allowed) { settings.approve(id, allowed); },
       .restore = [&] { settings.restore(); },
       .reply = [&](const std::string& line) { lines.push_back(line); }});
  settings.listen([&](const RemoteUnlockShown& before, const RemoteUnlockShown& now) {
    console.changed(before, now);
  });

  // The device's first unlock registers its key.
  auto wire = std::make_shared<test::RecordingWire>("P");
  send(wire, LockedUseMessage::RegisterKey{key('p')});
  ASSERT_TRUE(loop.runUntil([&] { return !notifier->shown().empty(); }));
  EXPECT_EQ(notifier->shown(),
            std::vector<std::string>{"Phone asks to unlock this computer | Approve it in Halvix "
                                     "Host: Settings, Remote unlock."});
  ASSERT_NE(settings.shown().withID("P"), nullptr);
  EXPECT_TRUE(RemoteUnlockSection::approveShown(*settings.shown().withID("P")));
  EXPECT_NE(wire->last<LockedUseMessage::Status>(), nullptr);

  // Approved by name at the console, confirmed at the computer.
  system.state = DesktopLockState::unlocked;
  lines.clear();
  console.command("unlock", "approve phone");
  ASSERT_TRUE(loop.runUntil([&] { return settings.shown().withID("P")->approved; }));
  EXPECT_EQ(presence.asked, std::vector<lockeduse::UserPresence::Purpose>{
                                lockeduse::UserPresence::Purpose::approveDevice});
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "remote unlock: approving Phone (P); confirm with your password at the computer",
                "remote unlock: Phone (P) approved"}));
  EXPECT_EQ(controller->status("P").deviceAuthorized, true);

  // Removed: the service forgets the approval, and nothing is asked.
  lines.clear();
  console.command("unlock", "remove Phone");
  ASSERT_TRUE(loop.runUntil([&] { return !settings.shown().withID("P")->approved; }));
  EXPECT_EQ(presence.asked.size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{"remote unlock: removing Phone (P)",
                                             "remote unlock: Phone (P) removed"}));
  EXPECT_EQ(controller->status("P").deviceAuthorized, false);
  // One announcement in all.
  EXPECT_EQ(notifier->shown().size(), 1u);
}

}  // namespace
}  // namespace hx
