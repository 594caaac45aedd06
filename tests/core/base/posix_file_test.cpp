#include "core/base/posix_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The errno of the FileError that `call` throws, 0 when it throws none.
template <class Call>
int fileErrorOf(Call&& call) {
  try {
    call();
  } catch (const FileError& e) {
    return e.code().value();
  }
  return 0;
}

class PosixFile : public ::testing::Test {
 protected:
  test::TempFolder temp;
  const Folder folder = Folder::open(temp.path());
};

TEST_F(PosixFile, ReplaceWritesTheWholeFileWithItsModeAndLeavesNothingBeside) {
  const mode_t umaskBefore = umask(077);
  folder.replace("settings", bytesOf("first"), 0640);
  folder.replace("settings", bytesOf("second, longer"), 0644);
  umask(umaskBefore);
  EXPECT_EQ(contentOf(temp / "settings"), "second, longer");
  EXPECT_EQ(modeOf(temp / "settings"), 0644u);  // not narrowed by the umask
  EXPECT_EQ(entries(temp.path()), std::set<std::string>{"settings"});
}

TEST_F(PosixFile, AFailedReplaceKeepsTheOldFileAndRemovesTheNewOne) {
  fs::create_directory(temp / "squatter");  // the final rename cannot go over a folder
  try {
    folder.replace("squatter", bytesOf("lost"), 0600);
    FAIL() << "replaced a folder";
  } catch (const FileError& e) {
    EXPECT_EQ(e.path(), temp / "squatter");
    EXPECT_EQ(
        std::string(e.what()).rfind("cannot replace " + (temp / "squatter").string() + ": ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(entries(temp.path()), std::set<std::string>{"squatter"});
}

TEST_F(PosixFile, ReplaceFileFindsTheFolderOfAPath) {
  replaceFile(temp / "a.json", bytesOf("{}"), 0600);
  EXPECT_EQ(contentOf(temp / "a.json"), "{}");
}

TEST_F(PosixFile, OnlyLeftoversOfTheNamedFileAreRemoved) {
  const std::set<std::string> kept = {"settings", "settings.tmp-ABCDEFG", "settings.tmp-ABCDE",
                                      "other.tmp-ABCDEF", "settingsX.tmp-ABCDEF"};
  for (const auto& name : kept) std::ofstream(temp / name) << "x";
  std::ofstream(temp / "settings.tmp-aB3dE9") << "half";
  folder.removeStaleReplacements("settings");
  EXPECT_EQ(entries(temp.path()), kept);
}

TEST_F(PosixFile, NamesAreNeverFollowedThroughALink) {
  std::ofstream(temp / "target") << "secret";
  fs::create_symlink(temp / "target", temp / "link");
  fs::create_symlink(temp / "absent", temp / "dangling");
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "folder-link");
  ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* what;
    std::function<void()> call;
    int error;
    int alsoError = 0;
  };
  const Case cases[] = {
      {"read through a link", [&] { folder.read("link"); }, ELOOP},
      {"read a FIFO, without blocking", [&] { folder.read("fifo"); }, EINVAL},
      {"read a missing file", [&] { folder.read("missing"); }, ENOENT},
      {"create over a file", [&] { folder.createFile("target", 0600); }, EEXIST},
      {"create through a dangling link", [&] { folder.createFile("dangling", 0600); }, EEXIST},
      // A link asked for as a folder is refused before it is followed; which
      // of the two errors says so depends on the kernel.
      {"open a linked folder", [&] { folder.openFolder("folder-link"); }, ELOOP, ENOTDIR},
      {"open a linked folder by path", [&] { Folder::open(temp / "folder-link"); }, ELOOP, ENOTDIR},
      {"make a folder twice", [&] { folder.makeFolder("real", 0700); }, EEXIST},
  };
  for (const auto& c : cases) {
    const int error = fileErrorOf(c.call);
    EXPECT_TRUE(error == c.error || (c.alsoError != 0 && error == c.alsoError))
        << c.what << ": " << std::strerror(error);
  }
  EXPECT_FALSE(fs::exists(temp / "absent"));
  EXPECT_TRUE(folder.contains("dangling"));
  EXPECT_FALSE(folder.contains("absent"));
}

TEST_F(PosixFile, WholeFileReadsAsNothingOnceItsProcessHasGone) {
  std::ofstream(temp / "text") << "some\0text";
  EXPECT_EQ(readWholeFile(temp / "text"), std::string("some\0text"));
  EXPECT_EQ(readWholeFile(temp / "missing"), std::nullopt);

  // A process's entries under /proc fail to read (not throw) once it ends.
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  const auto cmdline = "/proc/" + std::to_string(child) + "/cmdline";
  EXPECT_TRUE(readWholeFile(cmdline).has_value());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(readWholeFile(cmdline), std::nullopt);
}

TEST_F(PosixFile, CreateFoldersMakesEachMissingOneWithItsMode) {
  const mode_t umaskBefore = umask(022);
  createFolders(temp / "a" / "b" / "c", 0700);
  createFolders(temp / "a" / "b" / "c", 0755);  // nothing changes for folders that exist
  umask(umaskBefore);
  for (const auto& path : {temp / "a", temp / "a" / "b", temp / "a" / "b" / "c"}) {
    EXPECT_EQ(modeOf(path), 0700u) << path;
  }
  std::ofstream(temp / "file") << "x";
  EXPECT_EQ(fileErrorOf([&] { createFolders(temp / "file" / "below", 0700); }), ENOTDIR);
}

TEST(WriteAll, WritesEverythingOrSaysWhyNot) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);

  EXPECT_FALSE(writeAll(writer.get(), bytesOf("abc")));
  char buffer[3];
  ASSERT_EQ(read(reader.get(), buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  const volatile std::sig_atomic_t stop = 1;
  EXPECT_EQ(writeAll(writer.get(), bytesOf("never"), &stop), std::errc::operation_canceled);

  // A peer that went away is an error, never a signal that ends the program.
  reader.reset();
  EXPECT_EQ(writeAll(writer.get(), bytesOf("gone")), std::errc::broken_pipe);
}

}  // namespace
}  // namespace hx
