// Halvix as a person installs it. The Debian package made from this build's
// install rules holds exactly the listed files, owned by root, with its
// dependencies read off the binaries and its maintainer scripts; and the
// programs installed into a folder of their own find their helpers there:
// the installed HalvixHost pairs a device through the Node relay, the
// installed HalvixRemote starts and ends cleanly.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/shell_quote.h"
#include "services/lockeduse/pam_stack_rules.h"
#include "tests/support/host/halvix_host_process.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/remote/remote_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

std::set<std::string> expectedContents() {
  std::set<std::string> files;
  std::istringstream list(test::readFile(HX_PACKAGE_CONTENTS));
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line[0] != '#') files.insert(line);
  }
  return files;
}

std::string run(const std::string& command) {
  int status = -1;
  std::string output = test::runCommand(command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return output;
}

TEST(HalvixPackageTest, HoldsWhatTheInstallRulesPlaceWithDependenciesAndScripts) {
  test::TempFolder out;
  run(shellQuoted(HX_CPACK) + " --config " +
      shellQuoted((test::binaryDir() / "CPackConfig.cmake").string()) + " -G DEB -B " +
      shellQuoted(out.path().string()) + " -D CPACK_PACKAGING_INSTALL_PREFIX=/usr");
  fs::path deb, relayDeb;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    if (entry.path().extension() != ".deb") continue;
    (entry.path().filename().string().starts_with("halvix-relay_") ? relayDeb : deb) = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << "cpack made no package";
  EXPECT_EQ(deb.filename().string().rfind("halvix_", 0), 0u) << deb;

  // The relay's own package: its program, unit and settings, nothing of
  // the desktop, its settings kept across upgrades.
  ASSERT_FALSE(relayDeb.empty()) << "cpack made no halvix-relay package";
  const std::string relayListing = run("dpkg-deb -c " + shellQuoted(relayDeb.string()));
  // The settings file lies where this build's prefix puts it: /etc/halvix
  // for the package's /usr, /usr/local/etc/halvix for a build under /usr/local.
  const std::string settings = "." + std::string(HX_RELAY_SETTINGS);
  for (const std::string path : {"./usr/bin/HalvixRelay", "./usr/lib/systemd/system/halvix-relay.service",
                                 settings.c_str(), "./usr/share/doc/halvix-relay/copyright",
                                 "./usr/share/doc/halvix-relay/changelog.Debian.gz",
                                 "./usr/share/man/man1/HalvixRelay.1.gz"}) {
    EXPECT_NE(relayListing.find(std::string(path) + "\n"), std::string::npos) << path << " missing in\n" << relayListing;
  }
  const std::string relayControl =
      run("dpkg-deb -f " + shellQuoted(relayDeb.string()) + " Package Depends Recommends");
  EXPECT_NE(relayControl.find("Package: halvix-relay"), std::string::npos) << relayControl;
  EXPECT_NE(relayControl.find("Recommends: coturn"), std::string::npos) << relayControl;
  for (const char* desktop : {"gstreamer", "qt6", "libx11", "libxcb"}) {
    EXPECT_EQ(relayControl.find(desktop), std::string::npos) << desktop << " in\n" << relayControl;
  }
  EXPECT_EQ(run("dpkg-deb -I " + shellQuoted(relayDeb.string()) + " conffiles"),
            std::string(HX_RELAY_SETTINGS) + "\n");

  // "-rwxr-xr-x root/root 1234 2026-12-18 11:00 ./usr/bin/HalvixHost"
  std::set<std::string> files;
  std::istringstream listing(run("dpkg-deb -c " + shellQuoted(deb.string())));
  const std::regex entry(R"(^(\S+) (\S+) +\d+ \S+ \S+ \.(/.*)$)");
  for (std::string line; std::getline(listing, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    EXPECT_EQ(m[2].str(), "root/root") << line;
    if (m[1].str()[0] == 'd') continue;
    const std::string path = m[3].str();
    files.insert(path);
    const bool program = path.starts_with("/usr/bin/") || path.starts_with("/usr/libexec/");
    EXPECT_EQ(m[1].str(), program ? "-rwxr-xr-x" : "-rw-r--r--") << line;
  }
  EXPECT_EQ(files, expectedContents());

  const std::string control = run("dpkg-deb -f " + shellQuoted(deb.string()) + " Package Depends");
  EXPECT_NE(control.find("Package: halvix"), std::string::npos) << control;
  // Read off the binaries: the window's toolkit and the PAM library.
  for (const char* library : {"libqt6widgets6", "libpam0g", "gstreamer1.0-nice"}) {
    EXPECT_NE(control.find(library), std::string::npos) << library << " missing in\n" << control;
  }
  const std::string info = run("dpkg-deb -I " + shellQuoted(deb.string()));
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_NE(info.find(script), std::string::npos) << script << " missing in\n" << info;
  }
}

TEST(HalvixPackageTest, PurgeKnowsTheStackWrapperRemoteUnlockWrites) {
  // The purge script knows the wrapper by its exact text, as the service
  // writes it.
  std::string wrapper = PamStackRules::wrapper();
  wrapper.pop_back();
  const std::string script = test::readFile(HX_POSTRM);
  EXPECT_NE(script.find("wrapper=\"" + wrapper + "\""), std::string::npos) << script;
  EXPECT_NE(script.find(std::string(PamStackRules::fallback)), std::string::npos);
  EXPECT_NE(script.find(std::string(PamStackRules::remote)), std::string::npos);
}

// The purge, run on a copy of the system's folders ($DPKG_ROOT): the wrapped
// stack gets its own rules back, this package's settings go, and the relay
// package's settings in the same folder stay with their folder.
TEST(HalvixPackageTest, PurgeRestoresTheStackAndLeavesTheRelaysSettings) {
  // Run without it, the script would purge this machine's own folders.
  ASSERT_NE(test::readFile(HX_POSTRM).find("${DPKG_ROOT:-}"), std::string::npos);
  test::TempFolder root;
  const fs::path pam = root.path() / fs::path(HX_PAM_CONFIG_DIR).relative_path();
  const fs::path relaySettings = root.path() / fs::path(HX_RELAY_SETTINGS).relative_path();
  const fs::path settings = relaySettings.parent_path();
  fs::create_directories(pam);
  fs::create_directories(settings);
  std::string wrapper = PamStackRules::wrapper();
  std::ofstream(pam / "i3lock") << wrapper;
  std::ofstream(pam / "halvix-original") << "auth include common-auth\n";
  std::ofstream(pam / "halvix-remote") << "auth sufficient pam_halvix.so\n";
  std::ofstream(relaySettings) << "{\"listen\": [\"0.0.0.0:443\"]}\n";
  std::ofstream(settings / "screen-locker.json") << "{}\n";
  std::ofstream(settings / "LockedUseCompatibility.json") << "{}\n";

  run("DPKG_ROOT=" + shellQuoted(root.path().string()) + " sh " + shellQuoted(HX_POSTRM) + " purge");
  EXPECT_EQ(test::readFile(pam / "i3lock"), "auth include common-auth\n");
  EXPECT_FALSE(fs::exists(pam / "halvix-original"));
  EXPECT_FALSE(fs::exists(pam / "halvix-remote"));
  EXPECT_FALSE(fs::exists(settings / "screen-locker.json"));
  EXPECT_FALSE(fs::exists(settings / "LockedUseCompatibility.json"));
  EXPECT_EQ(test::readFile(relaySettings), "{\"listen\": [\"0.0.0.0:443\"]}\n");

  // Without the relay's package the folder goes too.
  fs::remove(relaySettings);
  run("DPKG_ROOT=" + shellQuoted(root.path().string()) + " sh " + shellQuoted(HX_POSTRM) + " purge");
  EXPECT_FALSE(fs::exists(settings));
}

// The maintainer scripts under $DPKG_ROOT, as on a machine where systemd
// does not run: the locked-use service a person enabled with systemctl
// loses its links when the package goes, keeps them over an upgrade, and
// the purge leaves nothing of the unit's record.
TEST(HalvixPackageTest, RemovalTakesAwayTheEnablementAnUpgradeKeeps) {
  if (::access("/usr/bin/deb-systemd-helper", X_OK) != 0) GTEST_SKIP() << "init-system-helpers is not installed";
  test::TempFolder root;
  const fs::path unit = fs::path("/usr/lib/systemd/system") / HX_LOCKEDUSE_UNIT;
  fs::create_directories((root.path() / unit.relative_path()).parent_path());
  fs::copy_file(HX_LOCKEDUSE_UNIT_FILE, root.path() / unit.relative_path());
  const std::string dpkg = "DPKG_ROOT=" + shellQuoted(root.path().string()) + " DPKG_MAINTSCRIPT_PACKAGE=halvix sh ";
  const fs::path record = root.path() / "var/lib/systemd/deb-systemd-helper-enabled" /
                          (std::string(HX_LOCKEDUSE_UNIT) + ".dsh-also");
  const fs::path link = root.path() / "etc/systemd/system/multi-user.target.wants" / HX_LOCKEDUSE_UNIT;

  run(dpkg + shellQuoted(HX_POSTINST) + " configure");
  ASSERT_TRUE(fs::exists(record));
  EXPECT_NE(test::readFile(record).find("/etc/systemd/system/multi-user.target.wants/" + std::string(HX_LOCKEDUSE_UNIT)),
            std::string::npos)
      << test::readFile(record);
  EXPECT_FALSE(fs::is_symlink(link)) << "the package enabled the service itself";

  // What `systemctl enable` makes when the person switches remote unlock on.
  fs::create_directories(link.parent_path());
  fs::create_symlink(unit, link);
  run(dpkg + shellQuoted(HX_PRERM) + " upgrade 0.1.0-1");
  EXPECT_TRUE(fs::is_symlink(link));
  run(dpkg + shellQuoted(HX_PRERM) + " remove");
  EXPECT_FALSE(fs::is_symlink(link));

  run(dpkg + shellQuoted(HX_POSTRM) + " purge");
  EXPECT_FALSE(fs::exists(record));
}

class InstalledHalvixTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installed_ = new test::TempFolder;
    const std::string install = "DESTDIR=" + shellQuoted(installed_->path().string()) + " " +
                                shellQuoted(HX_CMAKE) + " --install " +
                                shellQuoted(test::binaryDir().string()) + " --strip";
    int status = -1;
    installLog_ = new std::string(test::runCommand(install + " 2>&1", &status));
    installed_ok_ = status == 0;
  }
  static void TearDownTestSuite() {
    delete installed_;
    delete installLog_;
  }

  void SetUp() override { ASSERT_TRUE(installed_ok_) << *installLog_; }

  static fs::path installed(const std::string& path) {
    return installed_->path() / fs::path(HX_INSTALL_PREFIX).relative_path() / path;
  }

  static inline test::TempFolder* installed_ = nullptr;
  static inline std::string* installLog_ = nullptr;
  static inline bool installed_ok_ = false;
};

// Every program and helper installed answers --help and --version on its
// standard output with status 0, as a person runs it (no display, no
// session), and writes nothing: no lease, no folder.
TEST_F(InstalledHalvixTest, EveryProgramAnswersHelpAndVersionAndWritesNothing) {
  std::vector<fs::path> programs;
  for (const char* folder : {"bin", "libexec/halvix"}) {
    for (const auto& entry : fs::directory_iterator(installed(folder)))
      programs.push_back(entry.path());
  }
  std::sort(programs.begin(), programs.end());
  EXPECT_GE(programs.size(), 7u);
  test::TempFolder home;
  std::string environment = "env -i";
  for (const auto& [key, value] : test::privateUserEnvironment(home.path())) {
    environment += " " + shellQuoted(key + "=" + value);
  }
  const auto before = test::runCommand("find " + shellQuoted(home.path().string()) + " | sort");
  for (const fs::path& program : programs) {
    const std::string name = program.filename().string();
    SCOPED_TRACE(name);
    int status = -1;
    const std::string version = test::runCommand(
        environment + " " + shellQuoted(program.string()) + " --version 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::regex_match(version, std::regex(name + " [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version;
    const std::string help = test::runCommand(
        environment + " " + shellQuoted(program.string()) + " --help 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.find(name), std::string::npos) << help;
    EXPECT_NE(help.find("--version"), std::string::npos) << help;
  }
  EXPECT_EQ(test::runCommand("find " + shellQuoted(home.path().string()) + " | sort"), before);
}

TEST_F(InstalledHalvixTest, HostPairsADeviceAndFindsItsHelpers) {
  if (const std::string missing = test::HostUserSession::missing(); !missing.empty())
    GTEST_SKIP() << missing;
  test::HostUserSession session(installed("bin/HalvixHost"));
  session.startHost();
  session.pairDevice();
  session.host().send("status");
  session.host().waitForLine(std::regex("^devices: Phone \\(" + session.device().id() + "\\)$"));
  session.host().waitForLine(
      std::regex("^remote unlock: not certified on this computer; .*--certify( .*)?$"));
  // Its greeting offers the remote terminal: the helper was found where it
  // was installed.
  const auto& received = session.device().received;
  const auto greeting = std::find_if(received.begin(), received.end(), [](const SignalMessage& m) {
    return m.is<SignalMessage::Authenticated>();
  });
  ASSERT_NE(greeting, received.end());
  EXPECT_EQ(greeting->get<SignalMessage::Authenticated>()->capabilities.remoteTerminalV1, true);
  session.keepingAlive = false;
  EXPECT_EQ(session.host().wait(SIGTERM), 0) << session.hostLog();
}

TEST_F(InstalledHalvixTest, RemoteStartsAndEndsCleanly) {
  if (const std::string missing = test::HostUserSession::missing(); !missing.empty())
    GTEST_SKIP() << missing;
  test::HostUserSession session;
  auto environment = session.environment();
  const fs::path log = session.home() / "remote-stderr.txt";
  test::RemoteProcess remote(environment, log, test::RemoteProcess::Program::shipped,
                             installed("bin/HalvixRemote"));
  ASSERT_TRUE(test::eventually([&] {
    return test::readFile(log).find("game controllers ready") != std::string::npos;
  })) << test::readFile(log);
  EXPECT_EQ(remote.wait(SIGTERM), 0) << test::readFile(log);
}

}  // namespace
}  // namespace hx
