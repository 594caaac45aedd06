// The PAM stack installer on a PAM folder of the test's own: what it writes,
// what it refuses before writing, how a failure at each step is undone, and
// what uninstall restores or keeps.
#include "services/lockeduse/pam_authorization_installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/base/posix_file.h"
#include "services/lockeduse/pam_stack_rules.h"
#include "tests/support/fault_kind.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

const std::string originalStack =
    "# i3lock's own stack\n"
    "auth include login\n"
    "account [success=1 default=ignore] pam_unix.so\n"
    "-session optional pam_systemd.so\n";

// Makes the write of one chosen file fail, or change what it writes.
class ScriptedInstaller : public PamAuthorizationInstaller {
 public:
  using PamAuthorizationInstaller::PamAuthorizationInstaller;
  enum class Fault { none, fail, garble, failEveryWrite };
  std::string target;
  Fault fault = Fault::none;

 protected:
  void storeFile(const fs::path& path, const std::string& text, mode_t mode) override {
    const bool hit = fault == Fault::failEveryWrite || path.filename() == target;
    if (hit && fault != Fault::none && fault != Fault::garble) throw FileError("cannot write", path, EIO);
    PamAuthorizationInstaller::storeFile(path, hit && fault == Fault::garble ? text + "# changed\n" : text, mode);
  }
};

std::optional<std::string> textOf(const fs::path& path) { return readWholeFile(path); }

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

class PamInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder_ / "pam.d");
    fs::create_directory(folder_ / "security");
    writeText(pam("i3lock"), originalStack);
    writeText(folder_ / "pam_halvix.so", "the module's bytes");
  }

  fs::path pam(const std::string& name) const { return folder_ / "pam.d" / name; }
  fs::path installedModule() const { return folder_ / "security" / "pam_halvix.so"; }
  fs::path stateFolder() const { return folder_ / "halvix" / "locked-use"; }
  fs::path stateFile(std::string_view name) const { return stateFolder() / name; }
  fs::path module() const { return folder_ / "pam_halvix.so"; }

  std::unique_ptr<ScriptedInstaller> installer(
      std::optional<LoginService> login = LoginService{"i3lock", fs::path("/usr/bin/i3lock")}) const {
    return std::make_unique<ScriptedInstaller>(
        stateFolder(), ::getuid(),
        PamAuthorizationInstaller::Places{folder_ / "pam.d", installedModule(), "/run/halvix/permit", 0}, login);
  }

  std::string unavailableText(const std::function<void()>& call) const {
    const auto fault = test::thrownFault(call);
    return fault ? fault->what() : "(no fault)";
  }

  // Nothing of the installation exists; the login stack is the original.
  void expectNothingInstalled() const {
    EXPECT_EQ(textOf(pam("i3lock")), originalStack);
    for (const fs::path& path : {pam("halvix-remote"), pam("halvix-original"), installedModule(),
                                 stateFile("authorization-backup"), stateFile("authorization-installed"),
                                 stateFile("authorization-fallback")}) {
      EXPECT_FALSE(fs::exists(path)) << path;
    }
  }

  test::TempFolder folder_;
};

TEST_F(PamInstaller, InstallWrapsTheLockersStackAndASecondInstallWritesNothing) {
  auto subject = installer();
  EXPECT_FALSE(subject->isInstalled());
  subject->install(module());

  EXPECT_TRUE(subject->isInstalled());
  EXPECT_EQ(textOf(pam("i3lock")), PamStackRules::wrapper());
  EXPECT_EQ(textOf(pam("halvix-original")), originalStack);
  const auto remote = textOf(pam("halvix-remote"));
  ASSERT_TRUE(remote);
  EXPECT_NE(remote->find("auth sufficient " + installedModule().string() +
                         " service=i3lock socket=/run/halvix/permit server_uid=0 locker=/usr/bin/i3lock\n"),
            std::string::npos);
  EXPECT_TRUE(PamStackRules::parses(*remote));
  EXPECT_EQ(textOf(installedModule()), "the module's bytes");
  EXPECT_EQ(textOf(stateFile("authorization-backup")), originalStack);
  EXPECT_EQ(textOf(stateFile("authorization-fallback")), originalStack);
  EXPECT_EQ(textOf(stateFile("authorization-installed")), PamStackRules::wrapper());
  EXPECT_EQ(fs::status(stateFile("authorization-backup")).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  subject->fault = ScriptedInstaller::Fault::failEveryWrite;
  subject->install(module());
  EXPECT_TRUE(subject->isInstalled());

  subject->fault = ScriptedInstaller::Fault::none;
  subject->uninstall();
  EXPECT_FALSE(subject->isInstalled());
  expectNothingInstalled();
}

TEST_F(PamInstaller, ComponentsOfTheSameNameRefuseBeforeAnyWrite) {
  for (const fs::path& present : {pam("halvix-original"), pam("halvix-remote"), installedModule()}) {
    SCOPED_TRACE(present);
    writeText(present, "someone's\n");
    EXPECT_EQ(unavailableText([&] { installer()->install(module()); }), "An authentication component of the same name exists. Finish the restore first.");
    EXPECT_EQ(textOf(pam("i3lock")), originalStack);
    EXPECT_FALSE(fs::exists(stateFolder()));
    fs::remove(present);
  }
}

TEST_F(PamInstaller, AStackItCannotWrapIsRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> stack;  // nothing: no file
    std::optional<LoginService> login;
    std::string text;
  };
  const LoginService i3lock{"i3lock", fs::path("/usr/bin/i3lock")};
  const std::string unsuitable = "Check system authentication settings.";
  const Case cases[] = {
      {"a stack including ours", "@include halvix-remote\n@include halvix-original\n", i3lock, unsuitable},
      {"a stack running our module", "auth sufficient /lib/security/pam_halvix.so\n" + originalStack, i3lock, unsuitable},
      {"an unparsable stack", "auth\n", i3lock, unsuitable},
      {"an unknown control", "auth maybe pam_unix.so\n", i3lock, unsuitable},
      {"an empty stack", "# nothing\n", i3lock, unsuitable},
      {"no known locker or greeter", originalStack, std::nullopt, unsuitable},
      {"no stack file", std::nullopt, i3lock, "Can't read the system's authentication rules: i3lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pam("i3lock"));
    if (c.stack) writeText(pam("i3lock"), *c.stack);
    EXPECT_EQ(unavailableText([&] { installer(c.login)->install(module()); }), c.text);
    EXPECT_EQ(textOf(pam("i3lock")), c.stack);
    EXPECT_FALSE(fs::exists(pam("halvix-original")));
    EXPECT_FALSE(fs::exists(stateFolder()));
  }
}

// A failure before the login stack is replaced undoes everything, so a later
// install starts afresh.
TEST_F(PamInstaller, AFailureBeforeTheWrapperRollsBackCompletely) {
  struct Case {
    std::string target;
    ScriptedInstaller::Fault fault;
    std::string text;
  };
  const Case cases[] = {
      {"pam_halvix.so", ScriptedInstaller::Fault::fail, "(no fault)"},  // a FileError
      {"halvix-original", ScriptedInstaller::Fault::fail, "Writing or checking the system's authentication rules failed."},
      {"authorization-fallback", ScriptedInstaller::Fault::fail, "(no fault)"},
      {"halvix-remote", ScriptedInstaller::Fault::fail, "Writing or checking the system's authentication rules failed."},
      {"halvix-remote", ScriptedInstaller::Fault::garble, "The authentication rules read back differ from what was written."},
      {"i3lock", ScriptedInstaller::Fault::fail, "Writing or checking the system's authentication rules failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto subject = installer();
    subject->target = c.target;
    subject->fault = c.fault;
    bool threw = false;
    try {
      subject->install(module());
    } catch (const ConnectionFault& fault) {
      threw = true;
      EXPECT_EQ(std::string(fault.what()), c.text);
    } catch (const FileError&) {
      threw = true;
      EXPECT_EQ("(no fault)", c.text);
    }
    EXPECT_TRUE(threw);
    expectNothingInstalled();
    EXPECT_FALSE(subject->isInstalled());
  }
  installer()->install(module());
  EXPECT_TRUE(installer()->isInstalled());
}

// The stack changing while the installation runs stops it before the
// wrapper is written.
TEST_F(PamInstaller, AStackChangedDuringTheInstallIsLeftAlone) {
  const std::string changed = originalStack + "auth optional pam_echo.so\n";
  // Another program edits the stack right after the remote rule is written.
  class Racing : public ScriptedInstaller {
   public:
    using ScriptedInstaller::ScriptedInstaller;
    fs::path stack;
    std::string replacement;

   protected:
    void storeFile(const fs::path& path, const std::string& text, mode_t mode) override {
      ScriptedInstaller::storeFile(path, text, mode);
      if (path.filename() == "halvix-remote") writeText(stack, replacement);
    }
  };
  Racing racing(stateFolder(), ::getuid(),
                PamAuthorizationInstaller::Places{folder_ / "pam.d", installedModule(), "/run/halvix/permit", 0},
                LoginService{"i3lock", fs::path("/usr/bin/i3lock")});
  racing.stack = pam("i3lock");
  racing.replacement = changed;
  EXPECT_EQ(unavailableText([&] { racing.install(module()); }), "The system's authentication policy changed during installation; nothing more was changed.");
  EXPECT_EQ(textOf(pam("i3lock")), changed);
  EXPECT_FALSE(fs::exists(pam("halvix-remote")));
  EXPECT_FALSE(fs::exists(stateFile("authorization-backup")));
}

// A failure after the wrapper was written but before it was recorded: the
// next install refuses as unfinished, and uninstall puts the stack back.
TEST_F(PamInstaller, AFailureAfterTheWrapperIsRepairedByUninstall) {
  auto subject = installer();
  subject->target = "authorization-installed";
  subject->fault = ScriptedInstaller::Fault::fail;
  EXPECT_THROW(subject->install(module()), FileError);
  EXPECT_EQ(textOf(pam("i3lock")), PamStackRules::wrapper());
  EXPECT_FALSE(subject->isInstalled());
  EXPECT_EQ(unavailableText([&] { installer()->install(module()); }),
            "An unfinished installation was found. Remove the lock components and restore the authentication rules first.");

  installer()->uninstall();
  expectNothingInstalled();
  installer()->install(module());
  EXPECT_TRUE(installer()->isInstalled());
}

TEST_F(PamInstaller, UninstallKeepsEverythingWhenAnotherProgramChangedTheStacks) {
  struct Case {
    const char* name;
    const char* changedFile;
    std::string text;
  };
  const Case cases[] = {
      {"the login stack", "i3lock", "The system's authentication rules changed; another program's settings are not overwritten. The components stay for the repair."},
      {"the saved stack", "halvix-original", "Another management program changed the original authentication policy; merge it by hand. The components stay."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installer()->install(module());
    const std::string replacement = "auth required pam_deny.so\n";
    writeText(pam(c.changedFile), replacement);
    EXPECT_EQ(unavailableText([&] { installer()->uninstall(); }), c.text);
    EXPECT_EQ(textOf(pam(c.changedFile)), replacement);
    for (const fs::path& path : {pam("halvix-remote"), pam("halvix-original"), installedModule(),
                                 stateFile("authorization-backup"), stateFile("authorization-installed")}) {
      EXPECT_TRUE(fs::exists(path)) << path;
    }
    // Clean up as an administrator would, for the next case.
    writeText(pam("i3lock"), originalStack);
    installer()->uninstall();
    expectNothingInstalled();
  }
}

TEST_F(PamInstaller, UninstallWithNothingInstalledOrAlreadyRestored) {
  installer()->uninstall();
  expectNothingInstalled();

  // The login stack already back to the original: only our files go.
  installer()->install(module());
  writeText(pam("i3lock"), originalStack);
  installer()->uninstall();
  expectNothingInstalled();

  // Installed without its backup: a person must restore it.
  installer()->install(module());
  fs::remove(stateFile("authorization-backup"));
  EXPECT_EQ(unavailableText([&] { installer()->uninstall(); }), "The backup of the authentication rules is missing; restore them by hand.");
}

TEST_F(PamInstaller, AStateFolderOfAnotherOwnerRefusesTheInstall) {
  fs::create_directories(stateFolder());
  fs::permissions(stateFolder(), fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(unavailableText([&] { installer()->install(module()); }), "The lock service's storage folder has the wrong owner or permissions.");
  EXPECT_EQ(textOf(pam("i3lock")), originalStack);
}

TEST(LoginServiceTable, KnownLockersAndGreeters) {
  const auto i3lock = LoginService::forProgram("/usr/bin/i3lock");
  ASSERT_TRUE(i3lock);
  EXPECT_EQ(i3lock->name, "i3lock");
  EXPECT_EQ(i3lock->locker, fs::path("/usr/bin/i3lock"));
  for (const char* greeter : {"/usr/sbin/lightdm", "/usr/bin/light-locker"}) {
    const auto service = LoginService::forProgram(greeter);
    ASSERT_TRUE(service) << greeter;
    EXPECT_EQ(service->name, "lightdm");
    EXPECT_FALSE(service->locker);
  }
  for (const char* other : {"/usr/bin/sudo", "/usr/bin/xterm", "/usr/sbin/sshd"}) {
    EXPECT_FALSE(LoginService::forProgram(other)) << other;
  }
}

TEST(PamStackText, ParsesRealStacksAndFindsOurRules) {
  EXPECT_TRUE(PamStackRules::parses(originalStack));
  EXPECT_TRUE(PamStackRules::parses("@include common-auth\nauth [success=2 default=ignore] \\\n  pam_unix.so nullok\n"));
  EXPECT_TRUE(PamStackRules::parses(PamStackRules::wrapper()));
  EXPECT_FALSE(PamStackRules::parses("@include\n"));
  EXPECT_FALSE(PamStackRules::parses("auth [success=ok pam_unix.so\n"));
  EXPECT_FALSE(PamStackRules::parses("login required pam_unix.so\n"));
  EXPECT_TRUE(PamStackRules::containsOwnRule("auth substack halvix-original\n"));
  EXPECT_FALSE(PamStackRules::containsOwnRule("# halvix-remote was here\nauth required pam_unix.so\n"));
}

}  // namespace
}  // namespace hx
