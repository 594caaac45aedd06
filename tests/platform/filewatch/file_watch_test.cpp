#include "platform/filewatch/file_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/base/posix_file.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

int inotifyDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:inotify") ++n;
  }
  return n;
}

void writeTo(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

class FileWatchTest : public testing::Test {
 protected:
  FileWatch::Handler recorder() {
    return [this](const std::vector<FileWatchEvent>& batch) {
      ++batches;
      events.insert(events.end(), batch.begin(), batch.end());
    };
  }
  bool sawEvent(FileChange change, const std::string& name = {}) const {
    for (const FileWatchEvent& e : events) {
      if ((e.changes & change) && e.name == name) return true;
    }
    return false;
  }

  ManualEventLoop loop;
  test::TempFolder folder;
  std::vector<FileWatchEvent> events;
  int batches = 0;
};

TEST_F(FileWatchTest, FolderReportsEntriesByName) {
  const auto changes = FileChange::created | FileChange::deleted | FileChange::movedFrom | FileChange::movedTo;
  FileWatch watch = FileWatch::start(loop, folder.path(), changes, recorder());
  writeTo(folder / "a.lock", "");
  std::filesystem::rename(folder / "a.lock", folder / "b.lock");
  std::filesystem::remove(folder / "b.lock");
  ASSERT_TRUE(loop.runUntil([&] { return sawEvent(FileChange::deleted, "b.lock"); }));
  EXPECT_EQ(events, (std::vector<FileWatchEvent>{{FileChange::created, "a.lock"},
                                                 {FileChange::movedFrom, "a.lock"},
                                                 {FileChange::movedTo, "b.lock"},
                                                 {FileChange::deleted, "b.lock"}}));
}

TEST_F(FileWatchTest, DescriptorWatchFollowsTheFileThroughARename) {
  writeTo(folder / "log", "x\n");
  UniqueFd fd(::open((folder / "log").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  FileWatch watch =
      FileWatch::startOnDescriptor(loop, fd.get(), FileChange::modified | FileChange::movedSelf, recorder());
  std::filesystem::rename(folder / "log", folder / "moved");
  ASSERT_TRUE(loop.runUntil([&] { return sawEvent(FileChange::movedSelf); }));
  writeTo(folder / "moved", "y\n");
  EXPECT_TRUE(loop.runUntil([&] { return sawEvent(FileChange::modified); }));
  // A new file under the old name is another file.
  events.clear();
  writeTo(folder / "log", "z\n");
  writeTo(folder / "moved", "w\n");
  ASSERT_TRUE(loop.runUntil([&] { return sawEvent(FileChange::modified); }));
  for (const FileWatchEvent& e : events) EXPECT_EQ(e.name, "");
}

TEST_F(FileWatchTest, CancelInsideTheHandlerEndsItAndClosesTheInstance) {
  const int before = inotifyDescriptors();
  writeTo(folder / "log", "");
  FileWatch watch;
  watch = FileWatch::start(loop, folder / "log", FileChange::modified, [&](const std::vector<FileWatchEvent>&) {
    ++batches;
    watch = FileWatch();  // drops the running watch
  });
  EXPECT_TRUE(watch.active());
  EXPECT_EQ(inotifyDescriptors(), before + 1);
  writeTo(folder / "log", "a");
  ASSERT_TRUE(loop.runUntil([&] { return batches == 1; }));
  EXPECT_FALSE(watch.active());
  EXPECT_EQ(inotifyDescriptors(), before);
  writeTo(folder / "log", "b");
  loop.runUntilIdle();
  EXPECT_EQ(batches, 1);
}

TEST_F(FileWatchTest, RemovedFileEndsTheWatch) {
  writeTo(folder / "log", "");
  FileWatch watch = FileWatch::start(loop, folder / "log", FileChange::deletedSelf, recorder());
  std::filesystem::remove(folder / "log");
  ASSERT_TRUE(loop.runUntil([&] { return sawEvent(FileChange::ended); }));
  EXPECT_TRUE(sawEvent(FileChange::deletedSelf));
  EXPECT_FALSE(watch.active());
}

TEST_F(FileWatchTest, MissingPathIsAFileError) {
  const int before = inotifyDescriptors();
  EXPECT_THROW((void)FileWatch::start(loop, folder / "missing", FileChange::modified, recorder()), FileError);
  EXPECT_EQ(inotifyDescriptors(), before);
}

}  // namespace
}  // namespace hx
