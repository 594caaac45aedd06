#include "host/app/unlock_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hx {
namespace {

RemoteUnlockDevice unlockDevice(std::string id, std::string name, bool approved,
                                bool keyRegistered) {
  return {.id = std::move(id),
          .name = std::move(name),
          .approved = approved,
          .keyRegistered = keyRegistered};
}

// The console over a state of the test's own; what it printed and asked for.
class UnlockConsoleTest : public ::testing::Test {
 protected:
  UnlockConsole console{UnlockConsole::Parts{
      .shown = [this]() -> const RemoteUnlockShown& { return shown; },
      .setEnabled = [this](bool on) { calls.push_back(on ? "on" : "off"); },
      .approve = [this](const std::string& id,
                        bool allowed) { calls.push_back((allowed ? "approve " : "remove ") + id); },
      .restore = [this] { calls.push_back("restore"); },
      .reply = [this](const std::string& line) { lines.push_back(line); }}};

  static RemoteUnlockShown onWithDevices() {
    RemoteUnlockShown s{.present = true, .enabled = true, .reason = "On. Approved devices only."};
    s.devices = {unlockDevice("dev-1", "Phone", false, true),
                 unlockDevice("dev-2", "Laptop", true, true)};
    return s;
  }

  RemoteUnlockShown shown = onWithDevices();
  std::vector<std::string> calls;
  std::vector<std::string> lines;
};

TEST_F(UnlockConsoleTest, CommandsReachTheSettingsOrSayWhyNot) {
  struct Case {
    // What follows "unlock", trimmed as the console trims it.
    const char* argument;
    std::function<void(RemoteUnlockShown&)> arrange;
    std::vector<std::string> calls;
    std::string reply;
  };
  const Case cases[] = {
      {"off", [](auto&) {}, {"off"}, "remote unlock: switching off"},
      {"on",
       [](auto& s) { s.enabled = false; },
       {"on"},
       "remote unlock: switching on; the computer may ask for an administrator's password"},
      {"on", [](auto&) {}, {}, "remote unlock: already on"},
      {"off",
       [](auto& s) { s.busy = true; },
       {},
       "error: remote unlock is already switching; wait for it to finish"},
      {"approve Phone",
       [](auto&) {},
       {"approve dev-1"},
       "remote unlock: approving Phone (dev-1); confirm with your password at the computer"},
      {"approve   dev-1",
       [](auto&) {},
       {"approve dev-1"},
       "remote unlock: approving Phone (dev-1); confirm with your password at the computer"},
      {"approve phone",
       [](auto& s) { s.enabled = false; },
       {},
       "error: remote unlock is off; switch it on first with: unlock on"},
      {"approve Laptop", [](auto&) {}, {}, "remote unlock: Laptop (dev-2) is already approved"},
      {"approve Tablet",
       [](auto&) {},
       {},
       "error: no device \"Tablet\" has asked for remote unlock; unlock this computer once from it "
       "first (unlock "
       "status lists them)"},
      {"remove laptop", [](auto&) {}, {"remove dev-2"}, "remote unlock: removing Laptop (dev-2)"},
      {"restore",
       [](auto& s) { s.localUnlockRequired = true; },
       {"restore"},
       "remote unlock: restoring; confirm with your password at the computer"},
      {"restore", [](auto&) {}, {}, "remote unlock: nothing to restore"},
      {"approve",
       [](auto&) {},
       {},
       "error: unlock takes on, off, status, approve <device>, remove <device> or restore; type "
       "help for the "
       "commands"},
      {"sideways",
       [](auto&) {},
       {},
       "error: unlock takes on, off, status, approve <device>, remove <device> or restore; type "
       "help for the "
       "commands"},
      {"on", [](auto& s) { s = {}; }, {}, "error: this host has no remote unlock"},
  };
  for (const auto& c : cases) {
    shown = onWithDevices();
    c.arrange(shown);
    calls.clear();
    lines.clear();
    ASSERT_TRUE(console.command("unlock", c.argument)) << c.argument;
    EXPECT_EQ(calls, c.calls) << c.argument;
    EXPECT_EQ(lines, std::vector<std::string>{c.reply}) << c.argument;
  }
  EXPECT_FALSE(console.command("address", "x"));
}

TEST_F(UnlockConsoleTest, StatusNamesTheDevicesAndWhatIsStillMissing) {
  shown.localUnlockRequired = true;
  shown.missing = {{"this computer's certification", "sudo /x/HalvixLockedUseService --certify"}};
  ASSERT_TRUE(console.command("unlock", "status"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "remote unlock: on; On. Approved devices only.",
                       "unlock device: Phone (dev-1): Waiting for your approval",
                       "unlock device: Laptop (dev-2): Approved",
                       "remote unlock: unlock this computer here once, then run: unlock restore",
                       "remote unlock: Still missing: this computer's certification. Next, run at "
                       "the computer: sudo "
                       "/x/HalvixLockedUseService --certify",
                   }));
  lines.clear();
  shown = {.present = true, .reason = "Remote unlock is off."};
  console.command("unlock", "status");
  EXPECT_EQ(lines, (std::vector<std::string>{"remote unlock: off; Remote unlock is off.",
                                             "unlock devices: none has asked yet"}));
}

TEST_F(UnlockConsoleTest, ChangesArePrintedAsTheyCome) {
  RemoteUnlockShown before{.present = true, .reason = "Remote unlock is off."};
  before.devices = {unlockDevice("dev-2", "Laptop", true, true)};
  RemoteUnlockShown now = onWithDevices();
  now.devices = {unlockDevice("dev-1", "Phone", false, true),
                 unlockDevice("dev-3", "Tablet", true, true)};
  now.localUnlockRequired = true;
  console.changed(before, now);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "remote unlock: on",
                       "remote unlock: On. Approved devices only.",
                       "remote unlock: Phone (dev-1) asks to unlock this computer; approve it "
                       "with: unlock approve dev-1",
                       "remote unlock: Tablet (dev-3) approved",
                       "remote unlock: Laptop (dev-2) removed",
                       "remote unlock: unlock this computer here once, then run: unlock restore",
                   }));
  lines.clear();
  console.changed(now, now);
  EXPECT_TRUE(lines.empty());

  // A switch that ends says how, even with the line it had before.
  RemoteUnlockShown off{.present = true,
                        .reason = "This computer doesn't support remote unlock yet."};
  RemoteUnlockShown busy = off;
  busy.busy = true;
  console.changed(off, busy);
  console.changed(busy, off);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "remote unlock: off; This computer doesn't support remote unlock yet."});
}

TEST_F(UnlockConsoleTest, HelpListsEveryUnlockCommand) {
  std::vector<std::string> commands;
  for (const auto& [command, meaning] : UnlockConsole::help()) commands.push_back(command);
  EXPECT_EQ(commands,
            (std::vector<std::string>{"unlock on|off", "unlock status", "unlock approve <device>",
                                      "unlock remove <device>", "unlock restore"}));
}

}  // namespace
}  // namespace hx
