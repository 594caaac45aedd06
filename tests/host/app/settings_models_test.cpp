#include "host/app/settings_models.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/app/permission_rows.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

const std::string builtIn = "https://relay.halvix.test";

HostSnapshot addressed(std::string address, bool desired = false) {
  HostSnapshot s;
  s.serviceAddress = std::move(address);
  s.desiredRunning = desired;
  return s;
}

TEST(ConnectionSettingsModelTest, AddressRules) {
  struct Case {
    std::string address;
    bool customised;
    std::string problem;  // the hint beside the field; empty: it can be saved
  };
  const Case cases[] = {
      {builtIn, false, ""},
      {"  " + builtIn + "\n", false, ""},  // trimmed, it is the built-in one
      {"HTTPS://relay.example.test:8443/base", true, ""},
      {"http://relay.example.test", true, "HTTPS only"},
      {"ftp://relay.example.test", true, "HTTPS only"},
      {"relay.example.test", true, "write it as https://"},
      {"https://relay example.test", true, "write it as https://"},
      {"https://user@relay.example.test", true, "user name and password"},
      {"https://user:pw@relay.example.test", true, "user name and password"},
      {"https://relay.example.test/?q=1", true, "? or #"},
      {"https://relay.example.test/#f", true, "? or #"},
      {"https://", true, "host name"},
      {"", true, "Enter the relay's address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string problem = ConnectionSettingsModel::addressProblem(c.address);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    for (const bool on : {false, true}) {
      const auto host = addressed(c.address, on);
      EXPECT_EQ(ConnectionSettingsModel::customised(host, builtIn), c.customised);
      EXPECT_EQ(ConnectionSettingsModel::saveAndConnectEnabled(host), c.problem.empty())
          << "a running host takes a new address too, and a refused one always has its reason";
      EXPECT_EQ(ConnectionSettingsModel::resetEnabled(host, builtIn), c.customised);
    }
  }
}

TEST(ConnectionSettingsModelTest, TheStateAndTheLastErrorStandBesideTheAddress) {
  HostSnapshot host = addressed("https://mine.test");
  EXPECT_EQ(ConnectionSettingsModel::stateText(host), "Off");
  EXPECT_EQ(ConnectionSettingsModel::lastError(host), "");
  host.desiredRunning = true;
  host.status = "Connecting…";
  EXPECT_EQ(ConnectionSettingsModel::stateText(host), "Connecting…");
  host.retryReason = "connect: Connection refused";
  EXPECT_EQ(ConnectionSettingsModel::lastError(host), "Cannot connect: connect: Connection refused. Trying again.");
  host.error = "The relay refused this host's credentials.";
  EXPECT_EQ(ConnectionSettingsModel::lastError(host), "The relay refused this host's credentials.")
      << "an error outranks a retry";
}

TEST(GeneralSettingsModelTest, TextsFollowTheHost) {
  HostSnapshot host;
  EXPECT_EQ(GeneralSettingsModel::remoteAccessFooter(host), "Devices cannot connect.");
  host.error = "No relay address is set. Enter one under Connection in Settings.";
  EXPECT_EQ(GeneralSettingsModel::remoteAccessFooter(host), *host.error) << "a refused switch-on says why";
  host.error.reset();
  host.desiredRunning = true;
  EXPECT_EQ(GeneralSettingsModel::remoteAccessFooter(host), "Devices can connect.");
  EXPECT_EQ(ConnectionSettingsModel::deviceID(host), "Not registered");
  host.registrationDeviceID = "7C1D0A52-9F4B-4E8A-A0B1-0C6B4D2E9F11";
  EXPECT_EQ(ConnectionSettingsModel::deviceID(host), host.registrationDeviceID);
}

TEST(AboutInfoTest, VersionLineFallsBackPerPart) {
  EXPECT_EQ(AboutInfo::versionLine("Halvix Host", "0.1.0", "42"), "Halvix Host 0.1.0 (42)");
  EXPECT_EQ(AboutInfo::versionLine(std::nullopt, "0.1.0", "42"), "Halvix 0.1.0 (42)");
  EXPECT_EQ(AboutInfo::versionLine("Halvix Host", std::nullopt, ""), "Halvix Host 1.0.0 (1)");
  EXPECT_EQ(AboutInfo::builtVersionLine().rfind("Halvix Host ", 0), 0u);
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(AboutInfoTest, FilesAreTrimmedAndTheLicencesFolderComesFirst) {
  test::TempFolder share;
  EXPECT_EQ(AboutInfo::noticesText(share.path()), "") << "no notices file";
  EXPECT_EQ(AboutInfo::licenseText(share.path()), AboutInfo::kBuiltInLicense) << "no licence file";

  writeText(share / "THIRD_PARTY_NOTICES.md", "\n\n  # Notices\n- one\n\n");
  EXPECT_EQ(AboutInfo::noticesText(share.path()), "# Notices\n- one");
  writeText(share / AboutInfo::kLicenseFile, "\ntop level licence\n");
  EXPECT_EQ(AboutInfo::licenseText(share.path()), "top level licence");
  writeText(share / "Licenses" / AboutInfo::kLicenseFile, "  licences folder \n\n");
  EXPECT_EQ(AboutInfo::licenseText(share.path()), "licences folder");

  // A folder where the file should be counts as missing.
  test::TempFolder odd;
  std::filesystem::create_directories(odd / "THIRD_PARTY_NOTICES.md");
  std::filesystem::create_directories(odd / "Licenses" / AboutInfo::kLicenseFile);
  EXPECT_EQ(AboutInfo::noticesText(odd.path()), "");
  EXPECT_EQ(AboutInfo::licenseText(odd.path()), AboutInfo::kBuiltInLicense);
}

TEST(AboutInfoTest, TheBuildTreeShipsTheNotices) {
  // The test programs sit beside HalvixHost, so they find the same folder.
  const auto folder = AboutInfo::sharedFolder();
  EXPECT_NE(AboutInfo::noticesText(folder).find("GStreamer"), std::string::npos) << folder;
  EXPECT_NE(AboutInfo::licenseText(folder).find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
}

TEST(PermissionSectionTest, RowsFollowTheFlags) {
  struct Case {
    PermissionFlags flags;
    std::vector<bool> granted;
  };
  const Case cases[] = {
      {{}, {false, false, false, false}},
      {{true, true, true, true}, {true, true, true, true}},
      {{true, false, false, true}, {true, false, false, true}},
      {{false, true, true, false}, {false, true, true, false}},
  };
  for (const auto& c : cases) {
    const auto rows = PermissionSection::rows(c.flags);
    ASSERT_EQ(rows.size(), 4u);
    std::vector<bool> granted;
    for (const auto& row : rows) granted.push_back(row.granted);
    EXPECT_EQ(granted, c.granted);
  }
  const auto rows = PermissionSection::rows({});
  EXPECT_EQ(rows[0].title, "Screen capture");
  EXPECT_EQ(rows[0].subtitle, "Show this X display on your devices.");
  EXPECT_EQ(rows[1].title, "Keyboard & mouse");
  EXPECT_EQ(rows[1].subtitle, "Let your devices type and move the mouse here.");
  EXPECT_EQ(rows[2].title, "Remote unlock");
  EXPECT_EQ(rows[3].title, "Codex");

  HostSnapshot host;
  host.screenPermission = true;
  EXPECT_EQ(permissionFlags(host, false, true), (PermissionFlags{true, false, false, true}));
}

TEST(PermissionGuideContentTest, OnlyTheScreenAsksForARestart) {
  const std::filesystem::path module = "/usr/lib/security/pam_halvix.so";
  EXPECT_EQ(PermissionGuideContent::of(PermissionKind::screenRecording, module).restartNote, "Restart if asked.");
  EXPECT_EQ(PermissionGuideContent::of(PermissionKind::screenRecording, module).title, "Screen capture");
  for (const auto kind : {PermissionKind::accessibility, PermissionKind::remoteUnlock, PermissionKind::codex})
    EXPECT_FALSE(PermissionGuideContent::of(kind, module).restartNote);
  const auto unlock = PermissionGuideContent::of(PermissionKind::remoteUnlock, module);
  EXPECT_NE(unlock.instruction.find(module.string()), std::string::npos);
  EXPECT_NE(unlock.instruction.find("org.halvix.app.locked-use.service"), std::string::npos);
  EXPECT_EQ(GuidePlacement::origin(0, 0, 1920, 420), (GuidePlacement::Point{1920 - 420 - 24, 40}));
  EXPECT_EQ(GuidePlacement::origin(100, 30, 1000, 420), (GuidePlacement::Point{100 + 1000 - 420 - 24, 70}));
}

// A Wayland desktop's guide never sends the person to X11's display or
// XTEST, and says what that desktop needs.
TEST(PermissionGuideContentTest, AWaylandDesktopsGuideSpeaksOfWhatThatDesktopNeeds) {
  const std::filesystem::path module = "/usr/lib/security/pam_halvix.so";
  struct Case {
    DesktopBackend backend;
    PermissionKind kind;
    const char* says;
  };
  const Case cases[] = {
      {DesktopBackend::gnomeWayland, PermissionKind::screenRecording, "GNOME's own screen sharing and PipeWire"},
      {DesktopBackend::gnomeWayland, PermissionKind::accessibility, "GNOME's own remote desktop interface"},
      {DesktopBackend::otherWayland, PermissionKind::screenRecording, "needs a GNOME session or the desktop portal"},
      {DesktopBackend::otherWayland, PermissionKind::accessibility, "needs a GNOME session on Wayland"},
      {DesktopBackend::gnomeWayland, PermissionKind::remoteUnlock, "not offered on a Wayland desktop"},
      {DesktopBackend::otherWayland, PermissionKind::remoteUnlock, "not offered on a Wayland desktop"},
  };
  for (const auto& c : cases) {
    const auto content = PermissionGuideContent::of(c.kind, module, c.backend);
    EXPECT_NE(content.instruction.find(c.says), std::string::npos) << content.instruction;
    EXPECT_EQ(content.instruction.find("XTEST"), std::string::npos) << content.instruction;
    EXPECT_EQ(content.instruction.find("DISPLAY"), std::string::npos) << content.instruction;
    EXPECT_EQ(content.title, PermissionGuideContent::of(c.kind, module).title);
  }
  for (const auto backend : {DesktopBackend::x11, DesktopBackend::none}) {
    for (const auto kind : {PermissionKind::screenRecording, PermissionKind::accessibility,
                            PermissionKind::remoteUnlock, PermissionKind::codex}) {
      EXPECT_EQ(PermissionGuideContent::of(kind, module, backend), PermissionGuideContent::of(kind, module));
    }
  }
}

TEST(RemoteUnlockSetupTest, OnlyARootOwnedModuleOthersCannotWriteCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own and give away files";
  test::TempFolder folder;
  const auto module = folder / "pam_halvix.so";
  writeText(module, "module");
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool safe;
  };
  const Case cases[] = {
      {"root's, 0644", 0644, 0, true},
      {"root's, 0755", 0755, 0, true},
      {"group-writable", 0664, 0, false},
      {"world-writable", 0646, 0, false},
      {"another user's", 0644, 65534, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(module.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(module.c_str(), c.mode), 0);
    EXPECT_EQ(RemoteUnlockSetup::moduleIsSafe(module), c.safe) << c.name;
  }
  ASSERT_EQ(::chown(module.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(module.c_str(), 0644), 0);
  const auto link = folder / "link.so";
  std::filesystem::create_symlink(module, link);
  EXPECT_FALSE(RemoteUnlockSetup::moduleIsSafe(link)) << "a link may be repointed";
  EXPECT_FALSE(RemoteUnlockSetup::moduleIsSafe(folder / "missing.so"));
  EXPECT_FALSE(RemoteUnlockSetup::moduleIsSafe(folder.path())) << "a folder";
}

}  // namespace
}  // namespace hx
