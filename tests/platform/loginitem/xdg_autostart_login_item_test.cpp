// The autostart entry: what it says, how its state reads back, and that the
// desktop's own tools accept it and start the program it names.

#include "platform/loginitem/xdg_autostart_login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>

#include "platform/runtime/child_output.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

TEST(XdgAutostartLoginItem, ExecQuotesThePathByTheEntryRules) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/HalvixHost", "/usr/bin/HalvixHost"},
      {"/opt/my apps/HalvixHost", R"("/opt/my apps/HalvixHost")"},
      // Inside quotes " ` $ \ take a backslash, which the key-file escapes
      // double again.
      {R"(/opt/a"b/HalvixHost)", R"("/opt/a\\"b/HalvixHost")"},
      {"/opt/$HOME/HalvixHost", R"("/opt/\\$HOME/HalvixHost")"},
      {"/opt/a`b/HalvixHost", R"("/opt/a\\`b/HalvixHost")"},
      {R"(/opt/a\b/HalvixHost)", R"("/opt/a\\\\b/HalvixHost")"},
      // GLib checks the program before undoing %%, so the shell starts it.
      {"/opt/100%/HalvixHost", R"(/bin/sh -c "exec \\"\\$0\\"" /opt/100%%/HalvixHost)"},
      {"/opt/it's/Halvix Host", R"("/opt/it's/Halvix Host")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(XdgAutostartLoginItem::execValue(c.path), c.exec);
  }
  EXPECT_THROW(XdgAutostartLoginItem::execValue("/opt/\xff/HalvixHost"), LoginItemError);
}

TEST(XdgAutostartLoginItem, StatusFollowsTheEntry) {
  test::TempFolder config;
  XdgAutostartLoginItem item(config.path(), "/usr/bin/HalvixHost");
  const fs::path file = config / "autostart" / "org.halvix.app.host.desktop";
  EXPECT_EQ(item.file(), file);
  EXPECT_EQ(item.status(), LoginItemStatus::absent);
  item.unregisterItem();  // nothing there is fine

  item.registerItem();
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  struct Written {
    const char* name;
    const char* text;
    LoginItemStatus status;
  };
  const Written written[] = {
      {"hidden by the user", "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", LoginItemStatus::hidden},
      {"hidden false", "# note\n[Desktop Entry]\nHidden = false\nExec=x\n", LoginItemStatus::enabled},
      {"Hidden in another group", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n",
       LoginItemStatus::enabled},
      {"no main group", "Exec=x\n", LoginItemStatus::unreadable},
      {"another group first", "[Other]\nA=b\n[Desktop Entry]\nExec=x\n", LoginItemStatus::unreadable},
      {"not UTF-8", "[Desktop Entry]\nName=\xff\n", LoginItemStatus::unreadable},
  };
  for (const Written& w : written) {
    SCOPED_TRACE(w.name);
    std::ofstream(file, std::ios::trunc) << w.text;
    EXPECT_EQ(item.status(), w.status);
  }

  // Registering replaces a hidden or damaged entry with ours.
  item.registerItem();
  EXPECT_EQ(item.status(), LoginItemStatus::enabled);
  item.unregisterItem();
  EXPECT_EQ(item.status(), LoginItemStatus::absent);
  EXPECT_FALSE(fs::exists(file));

  // A folder in the entry's place cannot be read, nor replaced.
  fs::create_directory(file);
  EXPECT_EQ(item.status(), LoginItemStatus::unreadable);
  EXPECT_THROW(item.registerItem(), LoginItemError);
}

TEST(XdgAutostartLoginItem, RegistrationFailsWhereTheFolderCannotBeMade) {
  test::TempFolder config;
  std::ofstream(config / "autostart") << "a file, not a folder";
  XdgAutostartLoginItem item(config.path(), "/usr/bin/HalvixHost");
  EXPECT_THROW(item.registerItem(), LoginItemError);
  EXPECT_EQ(item.status(), LoginItemStatus::unreadable);
}

// A person switched start at login on in one copy of the host; another copy
// runs later. The entry follows the program only once the one it names is
// gone, and never comes back by itself.
TEST(XdgAutostartLoginItem, AnEntryFollowsOnlyAProgramThatMoved) {
  test::TempFolder root;
  const fs::path old = root / "build" / "HalvixHost";
  const fs::path current = root / "installed" / "HalvixHost";
  struct Case {
    const char* what;
    std::function<void(XdgAutostartLoginItem& writer, const fs::path& file)> arrange;
    bool followed;
    fs::path program;
  };
  const Case cases[] = {
      {"no entry: none is made", [](auto&, auto&) {}, false, {}},
      {"the other copy is still there", [](auto& writer, auto&) { writer.registerItem(); }, false, old},
      {"the other copy moved away",
       [&](auto& writer, auto&) {
         writer.registerItem();
         fs::remove(old);
       },
       true, current},
      {"an older entry, without TryExec, whose program went",
       [](auto&, auto& file) {
         fs::create_directories(file.parent_path());
         std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=\"/gone/Halvix Host\"\n";
       },
       true, current},
      {"an older entry whose program is still there",
       [&](auto&, auto& file) {
         fs::create_directories(file.parent_path());
         std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=" << old.string() << "\n";
       },
       false, old},
      {"a hidden entry is the person's choice",
       [&](auto& writer, auto& file) {
         writer.registerItem();
         fs::remove(old);
         std::ofstream(file, std::ios::app) << "Hidden=true\n";
       },
       false, old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder config;
    for (const auto& program : {old, current}) {
      fs::create_directories(program.parent_path());
      std::ofstream(program) << "#!/bin/sh\n";
      fs::permissions(program, fs::perms::owner_all);
    }
    XdgAutostartLoginItem writer(config.path(), old);
    XdgAutostartLoginItem running(config.path(), current);
    c.arrange(writer, running.file());
    EXPECT_EQ(running.followMovedProgram(), c.followed);
    EXPECT_EQ(running.program(), c.program);
    EXPECT_FALSE(running.followMovedProgram()) << "a second look changes nothing";
  }
}

ChildOutput runProgram(const std::string& program, std::vector<std::string> arguments,
                       Environment environment = currentEnvironment()) {
  EventLoop loop;
  ChildProcessOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.error = ChildProcessOptions::Stream::inherit;
  return blockOn(loop, runForOutput(loop, options, Seconds(60)));
}

TEST(XdgAutostartLoginItem, DesktopToolsAcceptTheEntryAndStartTheProgram) {
  for (const char* tool : {"/usr/bin/desktop-file-validate", "/usr/bin/gio"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (desktop-file-utils, libglib2.0-bin)";
  }
  test::TempFolder root;
  // Every character the entry must escape, in the folder and the name.
  const fs::path folder = root / "Halvix \"beta\" 100% $HOME `x` \\ it's";
  fs::create_directories(folder);
  const fs::path program = folder / "Halvix Host %u";
  const fs::path marker = root / "started";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > \"$HX_STARTED_MARKER\"\n";
  fs::permissions(program, fs::perms::owner_all);

  test::TempFolder config;
  XdgAutostartLoginItem item(config.path(), program);
  item.registerItem();

  EXPECT_EQ(item.program(), program) << "the entry names the program it starts";
  // So does its Exec, for entries written before TryExec: read alone.
  {
    std::ifstream in(item.file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text = std::regex_replace(text, std::regex("\nTryExec=[^\n]*"), "");
    test::TempFolder older;
    XdgAutostartLoginItem before(older.path(), "/unused");
    fs::create_directories(before.file().parent_path());
    std::ofstream(before.file()) << text;
    EXPECT_EQ(before.program(), program);
  }
  const ChildOutput validated = runProgram("/usr/bin/desktop-file-validate", {item.file().string()});
  EXPECT_TRUE(validated.status.succeeded()) << validated.output;
  EXPECT_EQ(validated.output, "");

  Environment environment = currentEnvironment();
  environment["HX_STARTED_MARKER"] = marker.string();
  const ChildOutput launched = runProgram("/usr/bin/gio", {"launch", item.file().string()}, environment);
  ASSERT_TRUE(launched.status.succeeded()) << launched.status.describe() << launched.output;
  // gio does not wait for the program; it writes the marker once and ends.
  std::string seen;
  for (int i = 0; i < 600 && seen.empty(); ++i) {
    std::ifstream in(marker);
    std::getline(in, seen, '\0');
    if (seen.empty()) ::usleep(50'000);
  }
  EXPECT_EQ(seen, program.string() + "|0");
}

}  // namespace
}  // namespace hx
