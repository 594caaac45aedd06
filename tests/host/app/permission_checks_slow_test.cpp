// The Linux facts of the permission rows against stand-ins: systemd's unit
// state on a private bus (dbusmock's systemd template), the module as a
// root-owned file, and the real Codex launcher npm installs.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "host/app/permission_rows.h"
#include "tests/support/codex/codex_test_peer.h"
#include "tests/support/stand_in_system_bus.h"
#include "platform/permissions/permission_probe.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

// Sets an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SystemPermissionChecksTest, RemoteUnlockNeedsASafeModuleAndARunningUnit) {
  if (!test::StandInSystemBus::available()) GTEST_SKIP() << test::StandInSystemBus::missingReason;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the module as root";
  test::TempFolder folder;
  const auto module = folder / "pam_halvix.so";
  std::ofstream(module) << "module";
  ASSERT_EQ(::chmod(module.c_str(), 0644), 0);

  test::StandInSystemBus bus;
  SystemPermissionChecks checks{.module = module, .unit = RemoteUnlockSetup::kUnit, .busAddress = bus.address()};
  EXPECT_FALSE(checks.remoteUnlock()) << "no systemd on the bus";
  bus.addSystemdUnit(RemoteUnlockSetup::kUnit);
  EXPECT_FALSE(checks.remoteUnlock()) << "loaded, not running";
  bus.startUnit(RemoteUnlockSetup::kUnit);
  EXPECT_TRUE(checks.remoteUnlock());

  EXPECT_FALSE((SystemPermissionChecks{.module = module, .unit = "other.service", .busAddress = bus.address()}
                    .remoteUnlock()))
      << "a unit systemd has not loaded";
  ASSERT_EQ(::chmod(module.c_str(), 0666), 0);
  EXPECT_FALSE(checks.remoteUnlock()) << "a module anyone may replace";
  ASSERT_EQ(::chmod(module.c_str(), 0644), 0);
  EXPECT_FALSE((SystemPermissionChecks{.module = folder / "missing.so", .busAddress = bus.address()}.remoteUnlock()));
  EXPECT_FALSE((SystemPermissionChecks{.module = module, .busAddress = "unix:path=" + (folder / "no-bus").string()}
                    .remoteUnlock()))
      << "a bus that is not there";
}

TEST(SystemPermissionChecksTest, CodexIsFoundOnThePath) {
  const auto cli = test::codexCli();
  if (cli.empty()) GTEST_SKIP() << "needs the Codex launcher from npm (scripts/setup.sh)";
  test::TempFolder home;
  const ScopedVariable homeVariable("HOME", home.path().string());
  {
    const ScopedVariable path("PATH", (home / "empty").string());
    EXPECT_FALSE(SystemPermissionChecks::codex());
  }
  const ScopedVariable path("PATH", cli.parent_path().string() + ":/usr/bin:/bin");
  EXPECT_TRUE(SystemPermissionChecks::codex());
}

// The rows over what an X server offers: without XTEST input cannot be
// injected, so "Keyboard & mouse" asks to be allowed.
TEST(PermissionRowsOnXTest, AccessibilityFollowsXtest) {
  if (!test::XvfbDisplay::available()) GTEST_SKIP() << "needs Xvfb";
  for (const bool xtest : {false, true}) {
    test::XvfbDisplay xvfb({.xtest = xtest});
    const X11PermissionProbe probe(xvfb.name());
    HostSnapshot host;
    host.screenPermission = probe.screenRecording();
    host.inputPermission = probe.accessibility();
    const auto rows = PermissionSection::rows(permissionFlags(host, false, false));
    EXPECT_TRUE(rows[0].granted) << "the display opens";
    EXPECT_EQ(rows[1].granted, xtest);
  }
  const X11PermissionProbe none(std::nullopt);
  EXPECT_FALSE(none.screenRecording());
}

}  // namespace
}  // namespace hx
