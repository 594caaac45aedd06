// Where a program's folders are, and that its private ones stay private.

#include "platform/runtime/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

TEST(Folders, ResolvedFromTheEnvironment) {
  test::TempFolder config;
  std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                              "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                              "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
                                              "XDG_DOCUMENTS_DIR=\"$HOME\"\n";
  test::TempFolder absolute;
  std::ofstream(absolute / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/drop \\\"box\\\"\"\n"
                                                "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n";
  test::TempFolder broken;
  std::ofstream(broken / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"relative/path\"\nXDG_DOWNLOAD_DIR=\"$HOME/unterminated\n"
         "XDG_DOCUMENTS_DIR=\"$HOMEWORK\"\n";

  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    Folders expected;
  };
  const std::string home = "/home/ada";
  const Case cases[] = {
      {"defaults from HOME alone",
       {{"HOME", home}},
       {home + "/.local/share/org.halvix.app", home + "/.cache/org.halvix.app/run",
        home + "/Downloads", home + "/Documents", home + "/.config"}},
      {"XDG variables",
       {{"HOME", home},
        {"XDG_DATA_HOME", "/data"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"XDG_CONFIG_HOME", config.path().string()}},
       {"/data/org.halvix.app", "/run/user/1000/org.halvix.app", home + "/Téléchargements",
        home, config.path()}},
      {"relative XDG values are ignored",
       {{"HOME", home},
        {"XDG_DATA_HOME", "data"},
        {"XDG_RUNTIME_DIR", "run"},
        {"XDG_CACHE_HOME", "/cache"}},
       {home + "/.local/share/org.halvix.app", "/cache/org.halvix.app/run", home + "/Downloads",
        home + "/Documents", home + "/.config"}},
      {"absolute download folder with escaped quotes",
       {{"HOME", home}, {"XDG_CONFIG_HOME", absolute.path().string()}},
       {home + "/.local/share/org.halvix.app", home + "/.cache/org.halvix.app/run",
        "/srv/drop \"box\"", "/srv/papers", absolute.path()}},
      {"unusable download and documents entries fall back",
       {{"HOME", home}, {"XDG_CONFIG_HOME", broken.path().string()}},
       {home + "/.local/share/org.halvix.app", home + "/.cache/org.halvix.app/run",
        home + "/Downloads", home + "/Documents", broken.path()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Folders::fromEnvironment(c.environment), c.expected);
  }
  EXPECT_THROW(Folders::fromEnvironment({{"HOME", "relative"}}), FolderError);
}

// Each program has data and runtime folders of its own app folder's name;
// the user's shared folders stay the same. Without a name, the host's.
TEST(Folders, EachAppFolderNameHasItsOwnDataAndRuntime) {
  struct Case {
    std::string app;
    std::map<std::string, std::string> environment;
    Folders expected;
  };
  const std::string home = "/home/ada";
  const std::map<std::string, std::string> xdg = {
      {"HOME", home}, {"XDG_DATA_HOME", "/data"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  const Case cases[] = {
      {"org.halvix.app", xdg,
       {"/data/org.halvix.app", "/run/user/1000/org.halvix.app", home + "/Downloads",
        home + "/Documents", home + "/.config"}},
      {"org.halvix.remote", xdg,
       {"/data/org.halvix.remote", "/run/user/1000/org.halvix.remote", home + "/Downloads",
        home + "/Documents", home + "/.config"}},
      {"org.halvix.app", {{"HOME", home}},
       {home + "/.local/share/org.halvix.app", home + "/.cache/org.halvix.app/run",
        home + "/Downloads", home + "/Documents", home + "/.config"}},
      {"org.halvix.remote", {{"HOME", home}},
       {home + "/.local/share/org.halvix.remote", home + "/.cache/org.halvix.remote/run",
        home + "/Downloads", home + "/Documents", home + "/.config"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app + (c.environment.size() > 1 ? " with XDG variables" : " from HOME alone"));
    EXPECT_EQ(Folders::fromEnvironment(c.environment, c.app), c.expected);
    EXPECT_EQ(Folders::forCurrentUser(c.app).data.filename(), c.app);
  }
  EXPECT_EQ(Folders::fromEnvironment(xdg), Folders::fromEnvironment(xdg, "org.halvix.app"));
  EXPECT_EQ(Folders::forCurrentUser(), Folders::forCurrentUser("org.halvix.app"));
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Folders, PrivateFoldersAreCreatedAndTightened) {
  test::TempFolder root;
  const Folders folders{root / "share/org.halvix.app", root / "run/org.halvix.app",
                        root / "Downloads", root / "Documents"};
  folders.createPrivateFolders();
  for (const fs::path& path : {folders.data, folders.data.parent_path(), folders.runtime}) {
    EXPECT_EQ(modeOf(path), 0700u) << path;
  }
  EXPECT_FALSE(fs::exists(folders.downloads));

  ASSERT_EQ(::chmod(folders.data.c_str(), 0755), 0);
  ensurePrivateFolder(folders.data);
  EXPECT_EQ(modeOf(folders.data), 0700u);
}

TEST(Folders, PrivateFolderRefusesLinksAndFiles) {
  test::TempFolder root;
  fs::create_directory(root / "elsewhere");
  const mode_t before = modeOf(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "link");
  std::ofstream(root / "file") << "x";
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(ensurePrivateFolder(root / name), FolderError);
  }
  EXPECT_EQ(modeOf(root / "elsewhere"), before);  // untouched through the link
}

TEST(Folders, InstalledProgramsLieInLibexecBesideTheExecutablesFolder) {
  const auto self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(installedProgramPath("HalvixTerminal"),
            self.parent_path().parent_path() / "libexec" / "halvix" / "HalvixTerminal");
}

}  // namespace
}  // namespace hx
