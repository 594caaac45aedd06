// HalvixHost as a process: the console's unlock commands in the real
// program, on a computer that has none of remote unlock's set-up (no system
// bus, no certification, the build tree's copy).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "tests/support/host/halvix_host_process.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

TEST(HalvixHostUnlockTest, TheConsoleShowsWhatIsMissingAndASwitchThatCannotPassSaysWhy) {
  test::TempFolder home;
  auto env = test::privateUserEnvironment(home.path());
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home.path() / "no-bus").string();
  test::HostProcess host(env);
  host.waitForLine(std::regex("^status: "));

  host.send("help");
  host.waitForLine(std::regex("^  unlock on\\|off +switch remote unlock on or off$"));
  host.waitForLine(
      std::regex("^  unlock approve <device> +let a device that asked unlock this computer$"));

  host.send("unlock status");
  host.waitForLine(
      std::regex("^remote unlock: off; This computer doesn't support remote unlock yet\\.$"));
  host.waitForLine(std::regex("^unlock devices: none has asked yet$"));
  host.waitForLine(std::regex(
      "^remote unlock: Still missing: the installed Halvix Host, .*the lock service and "
      "this computer's certification\\. Next, run at the computer: sudo apt install .+$"));

  host.send("unlock on");
  host.waitForLine(std::regex(
      "^remote unlock: switching on; the computer may ask for an administrator's password$"));
  host.waitForLine(
      std::regex("^remote unlock: off; This computer doesn't support remote unlock yet\\.$"));
  // Switching on never turns on start at login by itself.
  EXPECT_FALSE(fs::exists(home.path() / "config/autostart/org.halvix.app.host.desktop"));

  host.send("unlock approve Phone");
  host.waitForLine(std::regex("^error: no device \"Phone\" has asked for remote unlock; .+$"));
  host.send("unlock sideways");
  host.waitForLine(std::regex(
      "^error: unlock takes on, off, status, approve <device>, remove <device> or restore; "
      "type help for the commands$"));

  host.closeInput();
  EXPECT_EQ(host.wait(SIGTERM), 0);
}

}  // namespace
}  // namespace hx
