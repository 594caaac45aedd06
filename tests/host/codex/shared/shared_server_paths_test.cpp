#include "host/codex/shared/codex_shared_server_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/codec/json_codec.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
namespace paths = CodexSharedServerPaths;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

CodexSharedServerMetadata sampleMetadata() {
  return {4242, "/usr/local/bin/codex", "/h/.codex/halvix-shared-app-server.sock", true, "/tmp/pipe", 1700000000123, "1"};
}

TEST(SharedServerPathsTest, NamesWithoutOverrides) {
  ::setenv("HOME", "/home/u", 1);
  const CodexEnvironment none;
  EXPECT_EQ(paths::codexHome(none), "/home/u/.codex");
  EXPECT_EQ(paths::socketURL(none), "/home/u/.codex/halvix-shared-app-server.sock");
  EXPECT_EQ(paths::metadataURL(none), "/home/u/.codex/halvix-shared-app-server.json");
  EXPECT_EQ(paths::lockURL(none), "/home/u/.codex/halvix-shared-app-server.lock");
  EXPECT_EQ(paths::logURL(none), "/home/u/.codex/halvix-shared-app-server.log");
  EXPECT_EQ(paths::desktopControlSocketURL(none), "/home/u/.codex/app-server-control/app-server-control.sock");
  EXPECT_EQ(paths::codexHome({{"CODEX_HOME", "  \t "}}), "/home/u/.codex");
}

TEST(SharedServerPathsTest, Overrides) {
  const CodexEnvironment environment{{"CODEX_HOME", "  /tmp/ch\n"}, {"HALVIX_SHARED_CODEX_SOCK", " /tmp/x.sock "}};
  EXPECT_EQ(paths::codexHome(environment), "/tmp/ch");
  EXPECT_EQ(paths::socketURL(environment), "/tmp/x.sock");
  EXPECT_EQ(paths::metadataURL(environment), "/tmp/x.sock.json");
  EXPECT_EQ(paths::lockURL(environment), "/tmp/x.sock.lock");
  EXPECT_EQ(paths::logURL(environment), "/tmp/x.sock.log");
  EXPECT_EQ(paths::desktopControlSocketURL(environment), "/tmp/ch/app-server-control/app-server-control.sock");
}

TEST(SharedServerPathsTest, InstalledShimLivesInTheDataFolder) {
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(paths::installedShimURL(), "/home/u/.local/share/org.halvix.app/bin/halvix-codex-shim");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(paths::installedShimURL(), "/data/org.halvix.app/bin/halvix-codex-shim");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(SharedServerMetadataTest, JsonForm) {
  auto metadata = sampleMetadata();
  EXPECT_EQ(metadata.toJson().dump(),
            R"({"pid":4242,"realCLIPath":"/usr/local/bin/codex","socketPath":"/h/.codex/halvix-shared-app-server.sock",)"
            R"("hasDesktopPipe":true,"desktopPipePath":"/tmp/pipe","startedAtMs":1700000000123,"shimVersion":"1"})");
  metadata.desktopPipePath.reset();
  EXPECT_FALSE(metadata.toJson().contains("desktopPipePath"));
  EXPECT_EQ(CodexSharedServerMetadata::fromJson(metadata.toJson()), metadata);
}

class MetadataFileTest : public testing::Test {
 protected:
  CodexEnvironment environment() const { return {{"CODEX_HOME", (folder / "home").string()}}; }
  fs::path file() const { return folder / "home" / "halvix-shared-app-server.json"; }
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  test::TempFolder folder;
};

TEST_F(MetadataFileTest, WriteCreatesPrivateFolderAndFile) {
  paths::writeMetadata(sampleMetadata(), environment());
  EXPECT_EQ(modeOf(folder / "home"), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(paths::readMetadata(environment()), sampleMetadata());
  // Replaced, not appended; no temporary file left beside it.
  auto second = sampleMetadata();
  second.pid = 7;
  paths::writeMetadata(second, environment());
  EXPECT_EQ(paths::readMetadata(environment())->pid, 7);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "home"), fs::directory_iterator{}), 1);
}

TEST_F(MetadataFileTest, ReadingNeverFails) {
  EXPECT_EQ(paths::readMetadata(environment()), std::nullopt);
  const struct {
    const char* text;
    bool readable;
  } cases[] = {
      {R"({"pid":1,"realCLIPath":"a","socketPath":"b","hasDesktopPipe":false,"startedAtMs":2,"shimVersion":"1","x":3})",
       true},
      {R"({"pid":1,"realCLIPath":"a","socketPath":"b","hasDesktopPipe":false,"desktopPipePath":null,"startedAtMs":2,"shimVersion":"1"})",
       true},
      {R"({"pid":1,"realCLIPath":"a","socketPath":"b","hasDesktopPipe":false,"startedAtMs":2})", false},
      {R"({"pid":3000000000,"realCLIPath":"a","socketPath":"b","hasDesktopPipe":false,"startedAtMs":2,"shimVersion":"1"})",
       false},
      {R"({"pid":"1","realCLIPath":"a","socketPath":"b","hasDesktopPipe":false,"startedAtMs":2,"shimVersion":"1"})",
       false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    const auto read = paths::readMetadata(environment());
    EXPECT_EQ(read.has_value(), c.readable) << c.text;
    if (read) {
      EXPECT_EQ(read->desktopPipePath, std::nullopt);
    }
  }
}

TEST_F(MetadataFileTest, LinksAreNotFollowed) {
  fs::create_directories(folder / "home");
  paths::writeMetadata(sampleMetadata(), {{"CODEX_HOME", (folder / "other").string()}});
  fs::create_symlink(folder / "other" / "halvix-shared-app-server.json", file());
  EXPECT_EQ(paths::readMetadata(environment()), std::nullopt);
  paths::restrictToOwner(file());
  EXPECT_EQ(modeOf(folder / "other" / "halvix-shared-app-server.json"), 0600u);
  ::chmod((folder / "other" / "halvix-shared-app-server.json").c_str(), 0644);
  paths::restrictToOwner(file());
  EXPECT_EQ(modeOf(folder / "other" / "halvix-shared-app-server.json"), 0644u);
}

TEST_F(MetadataFileTest, ExistingFoldersKeepTheirModeAndUnsafeOnesAreRefused) {
  fs::create_directories(folder / "open");
  ::chmod((folder / "open").c_str(), 0755);
  paths::createPrivateDirectory(folder / "open");
  EXPECT_EQ(modeOf(folder / "open"), 0755u);

  fs::create_directories(folder / "shared");
  ::chmod((folder / "shared").c_str(), 01777);
  EXPECT_THROW(paths::createPrivateDirectory(folder / "shared"), UnsafeFolderError);
  EXPECT_EQ(modeOf(folder / "shared"), 01777u);
  // An overriding socket in a folder everyone writes into is refused too.
  const CodexEnvironment overriding{{"HALVIX_SHARED_CODEX_SOCK", (folder / "shared" / "x.sock").string()}};
  EXPECT_THROW(paths::writeMetadata(sampleMetadata(), overriding), UnsafeFolderError);
  EXPECT_FALSE(fs::exists(folder / "shared" / "x.sock.json"));

  paths::createPrivateDirectory(folder / "a" / "b" / "c");
  EXPECT_EQ(modeOf(folder / "a"), 0700u);
  EXPECT_EQ(modeOf(folder / "a" / "b" / "c"), 0700u);
  std::ofstream(folder / "file") << "x";
  EXPECT_THROW(paths::createPrivateDirectory(folder / "file"), fs::filesystem_error);
}

TEST(ProcessAliveTest, Cases) {
  EXPECT_FALSE(paths::isProcessAlive(1));
  EXPECT_FALSE(paths::isProcessAlive(0));
  EXPECT_FALSE(paths::isProcessAlive(-5));
  EXPECT_TRUE(paths::isProcessAlive(::getpid()));
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(paths::isProcessAlive(child));
}

}  // namespace
}  // namespace hx
