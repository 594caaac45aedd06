#include "common/files/install_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(InstallFiles, CollidingNamesAreNumbered) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report (2).pdf"},   {"README", "README (2)"},
      {"archive.tar.gz", "archive.tar (2).gz"}, {".profile", ".profile (2)"},
      {"trailing.", "trailing. (2)"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(numberedName(name, 2), expected) << name;
  }

  test::TempFolder temp;
  const fs::path dest = temp / "dest";
  write(dest / "a.txt", "old a");
  write(dest / "a (2).txt", "old a2");
  write(temp / "s1/a.txt", "new a");
  write(temp / "s2/photo.jpg", "p1");
  write(temp / "s3/photo.jpg", "p2");

  const auto installed =
      installFiles({temp / "s1/a.txt", temp / "s2/photo.jpg", temp / "s3/photo.jpg"}, dest);
  ASSERT_EQ(installed.size(), 3u);
  EXPECT_EQ(installed[0], dest / "a (3).txt");
  EXPECT_EQ(installed[1], dest / "photo.jpg");
  EXPECT_EQ(installed[2], dest / "photo (2).jpg");
  EXPECT_EQ(read(dest / "a.txt"), "old a");
  EXPECT_EQ(read(dest / "a (2).txt"), "old a2");
  EXPECT_EQ(read(installed[0]), "new a");
  EXPECT_EQ(read(installed[2]), "p2");
  EXPECT_FALSE(fs::exists(temp / "s1/a.txt"));
}

TEST(InstallFiles, AFolderOfTheSameNameCountsAsTaken) {
  test::TempFolder temp;
  fs::create_directories(temp / "dest/notes");
  write(temp / "s/notes", "text");
  EXPECT_EQ(installFiles({temp / "s/notes"}, temp / "dest"),
            std::vector<fs::path>{temp / "dest/notes (2)"});
}

TEST(InstallFiles, EmptyBatchMakesTheFolder) {
  test::TempFolder temp;
  EXPECT_TRUE(installFiles({}, temp / "x/y").empty());
  EXPECT_TRUE(fs::is_directory(temp / "x/y"));
}

TEST(InstallFiles, FailureHalfWayLeavesFolderAsItWasAndLosesNothing) {
  test::TempFolder temp;
  const fs::path dest = temp / "dest";
  write(dest / "one.txt", "existing");
  for (const auto* name : {"one.txt", "two.txt", "four.txt"}) write(temp / "s" / name, name);
  const std::vector<fs::path> batch{temp / "s/one.txt", temp / "s/two.txt",
                                    temp / "s/missing.txt", temp / "s/four.txt"};
  try {
    installFiles(batch, dest);
    ADD_FAILURE() << "installed a missing file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_EQ(namesIn(dest), std::set<std::string>{"one.txt"});
  EXPECT_EQ(read(dest / "one.txt"), "existing");
  // The staged files are where they were.
  EXPECT_EQ(namesIn(temp / "s"), (std::set<std::string>{"one.txt", "two.txt", "four.txt"}));
  EXPECT_EQ(read(temp / "s/two.txt"), "two.txt");
}

TEST(InstallFiles, RacingInstallsNeverReplaceEachOther) {
  test::TempFolder temp;
  const fs::path dest = temp / "dest";
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    write(temp / ("a" + std::to_string(round)) / "same.bin", "a" + std::to_string(round));
    write(temp / ("b" + std::to_string(round)) / "same.bin", "b" + std::to_string(round));
  }
  auto installer = [&](char side) {
    for (int round = 0; round < kRounds; ++round) {
      installFiles({temp / (side + std::to_string(round)) / "same.bin"}, dest);
    }
  };
  std::thread a(installer, 'a'), b(installer, 'b');
  a.join();
  b.join();
  std::set<std::string> contents;
  for (const auto& entry : fs::directory_iterator(dest)) contents.insert(read(entry.path()));
  EXPECT_EQ(contents.size(), std::size_t(2 * kRounds));
}

TEST(InstallFiles, AnotherFileSystemStillNeverReplaces) {
  test::TempFolder temp;
  struct stat here {}, shm {};
  if (::stat(temp.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable second file system at /dev/shm";
  }
  std::string pattern = "/dev/shm/hx-install-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dest = pattern;
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{dest};

  write(dest / "a.txt", "existing");
  write(temp / "s/a.txt", "new");
  write(temp / "s/b.txt", "b");
  const auto installed = installFiles({temp / "s/a.txt", temp / "s/b.txt"}, dest);
  EXPECT_EQ(installed, (std::vector<fs::path>{dest / "a (2).txt", dest / "b.txt"}));
  EXPECT_EQ(read(dest / "a.txt"), "existing");
  EXPECT_EQ(read(dest / "a (2).txt"), "new");
  EXPECT_FALSE(fs::exists(temp / "s/a.txt"));

  // A failure after a copy: the copies go, the sources stay.
  write(temp / "t/c.txt", "c");
  EXPECT_THROW(installFiles({temp / "t/c.txt", temp / "t/gone.txt"}, dest), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dest / "c.txt"));
  EXPECT_EQ(read(temp / "t/c.txt"), "c");
}

}  // namespace
}  // namespace hx
