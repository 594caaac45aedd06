#include "host/clipboard/clipboard_bridge.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "core/base/posix_file.h"
#include "core/base/random.h"
#include "core/protocol/connection_fault.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/clipboard/clipboard_test_files.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

constexpr std::int64_t kMiB = 1024 * 1024;

// What a call threw, as the user reads it; empty when it returned.
template <class F>
std::string errorOf(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

class ClipboardBridgeTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, std::size_t size) { return test::randomFile(temp / "copied" / name, size); }
  std::optional<ClipboardContent> read() { return blockOn(loop, ClipboardBridge::read(board)); }
  fs::path root() const { return ClipboardBridge::stagingRoot(temp / "run"); }

  ManualEventLoop loop;
  test::TempFolder temp;
  test::FakePasteboard board;
};

TEST_F(ClipboardBridgeTest, ReadsFilesBeforeTextAndNothingFromAnEmptyClipboard) {
  const fs::path a = file("a.txt", 10);
  const fs::path b = file("b.bin", 0);

  board.copyFiles({a, b}, "a.txt b.bin");
  const auto files = read();
  ASSERT_TRUE(files && files->asFiles());
  const ClipboardContent::Files expected = {{"a.txt", test::readFile(a)}, {"b.bin", {}}};
  EXPECT_EQ(*files->asFiles(), expected);

  board.copyText("only text");
  EXPECT_EQ(read(), ClipboardContent::text("only text"));

  board.copyText(std::nullopt);
  EXPECT_EQ(read(), std::nullopt);

  // Text read from the clipboard is not held to the protocol's text limit.
  const std::string large(2 * kMiB, 'x');
  board.copyText(large);
  EXPECT_EQ(read(), ClipboardContent::text(large));
}

TEST_F(ClipboardBridgeTest, ReadRefusesWhatCannotTravel) {
  const fs::path half = file("half.bin", 16 * kMiB);
  const fs::path otherHalf = file("other.bin", 16 * kMiB);
  const fs::path oneMore = file("one-more.bin", 16 * kMiB + 1);
  const fs::path folder = temp / "copied" / "folder";
  fs::create_directories(folder);
  const fs::path link = temp / "copied" / "link.txt";
  fs::create_symlink(half, link);
  const fs::path colon = file("a:b.txt", 1);
  const fs::path upper = file("Same.txt", 1);
  const fs::path lower = file("same.txt", 1);
  Paths sixtyFive(65, temp / "not-there");

  const struct {
    const char* name;
    Paths files;
    std::string error;
  } cases[] = {
      {"65 files, none read", sixtyFive, "Message too large."},
      {"a folder", {half, folder}, "Choose files, not folders."},
      {"a link", {link}, "Choose files, not folders."},
      {"one byte over 32 MiB", {half, oneMore}, "Files must be under 32 MiB."},
      {"a name peers refuse", {colon}, "Invalid message."},
      {"names equal but for case", {upper, lower}, "Invalid message."},
      {"a missing file", {temp / "gone.txt"}, "cannot inspect " + (temp / "gone.txt").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board.copyFiles(c.files);
    EXPECT_EQ(errorOf([&] { read(); }), c.error);
  }

  // Exactly 32 MiB in all is still fine.
  board.copyFiles({half, otherHalf});
  const auto content = read();
  ASSERT_TRUE(content && content->asFiles());
  EXPECT_EQ(content->asFiles()->size(), 2u);
}

TEST_F(ClipboardBridgeTest, AFileLongerThanItsSizeSaidIsRefused) {
  // Files under /proc claim size 0 and hold more: the same as a file that
  // grew while it was read.
  EXPECT_EQ(errorOf([] { ClipboardBridge::readFile("/proc/self/status", 10); }), "Message too large.");
  EXPECT_GT(ClipboardBridge::readFile("/proc/self/status", 1 << 20).data.size(), 10u);
}

TEST_F(ClipboardBridgeTest, WritesTextAfterValidatingIt) {
  ClipboardBridge::write(ClipboardContent::text("hello"), board, root(), loop.wallNow());
  EXPECT_EQ(board.text(), "hello");

  const std::string tooLong(1024 * 1024 + 1, 'x');
  const int writes = board.writes;
  EXPECT_EQ(errorOf([&] { ClipboardBridge::write(ClipboardContent::text(tooLong), board, root(), loop.wallNow()); }),
            "Message too large.");
  EXPECT_EQ(board.writes, writes);  // the clipboard was not touched
  EXPECT_EQ(board.text(), "hello");
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ClipboardBridgeTest, WritesFilesIntoANewStagingFolderAndPrunesOldOnes) {
  fs::create_directories(root() / "old" / "inside");
  fs::create_directories(root() / "young");
  ASSERT_TRUE(test::setChangeTime(root() / "old", loop.wallNow() - std::chrono::seconds(86401)));
  ASSERT_TRUE(test::setChangeTime(root() / "young", loop.wallNow() - std::chrono::seconds(86399)));

  const Bytes first = randomBytes(3000);
  const ClipboardContent content = ClipboardContent::files({{"z.txt", first}, {"a b.txt", {}}});
  const Paths staged = ClipboardBridge::write(content, board, root(), loop.wallNow());

  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(board.files(), staged);  // in content order
  const fs::path folder = staged[0].parent_path();
  EXPECT_EQ(folder.parent_path(), root());
  EXPECT_EQ(staged[0].filename(), "z.txt");
  EXPECT_EQ(staged[1], folder / "a b.txt");
  EXPECT_EQ(test::readFile(staged[0]), first);
  EXPECT_EQ(test::filesUnder(folder), (Paths{staged[1], staged[0]}));  // nothing else
  const std::vector<std::string> left = test::entriesOf(root());
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(std::count(left.begin(), left.end(), "young"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "old"), 0);
}

TEST_F(ClipboardBridgeTest, WritingFilesPrunesTheFormerStagingFolderAndRemovesItOnceEmpty) {
  const fs::path former = temp / "run" / "TessaryClipboard";
  fs::create_directories(former / "old" / "inside");
  fs::create_directories(former / "young");
  ASSERT_TRUE(test::setChangeTime(former / "old", loop.wallNow() - std::chrono::seconds(86401)));
  ASSERT_TRUE(test::setChangeTime(former / "young", loop.wallNow() - std::chrono::seconds(86399)));
  const ClipboardContent content = ClipboardContent::files({{"a.txt", {1}}});

  ClipboardBridge::write(content, board, root(), loop.wallNow());
  EXPECT_EQ(test::entriesOf(former), std::vector<std::string>{"young"});

  ClipboardBridge::write(content, board, root(), loop.wallNow() + std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(former));
  EXPECT_EQ(root(), temp / "run" / "HalvixClipboard");
}

TEST_F(ClipboardBridgeTest, RefusedFilesLeaveNoStagingFolder) {
  const ClipboardContent sameName = ClipboardContent::files({{"Photo.jpg", {1}}, {"photo.JPG", {2}}});
  EXPECT_EQ(errorOf([&] { ClipboardBridge::write(sameName, board, root(), loop.wallNow()); }), "Invalid message.");
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(board.writes, 0);

  board.refuseWrites = true;
  const ClipboardContent fine = ClipboardContent::files({{"a.txt", {1}}});
  EXPECT_EQ(errorOf([&] { ClipboardBridge::write(fine, board, root(), loop.wallNow()); }), "Couldn't copy files.");
  EXPECT_EQ(test::entriesOf(root()), std::vector<std::string>{});
  EXPECT_EQ(errorOf([&] { ClipboardBridge::write(ClipboardContent::text("t"), board, root(), loop.wallNow()); }),
            "Couldn't copy.");
}

TEST_F(ClipboardBridgeTest, AFailedFileWriteRemovesItsStagingFolder) {
  // A file-size limit stands in for a full disk: the first file fits, the
  // second does not.
  const ClipboardContent content = ClipboardContent::files({{"small.txt", randomBytes(10)}, {"large.bin", randomBytes(5000)}});
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = errorOf([&] { ClipboardBridge::write(content, board, root(), loop.wallNow()); });
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  EXPECT_EQ(test::entriesOf(root()), std::vector<std::string>{});
  EXPECT_EQ(board.writes, 0);
}

TEST_F(ClipboardBridgeTest, PruningAMissingRootDoesNothing) {
  ClipboardBridge::pruneStaging(temp / "nowhere", loop.wallNow());
  EXPECT_FALSE(fs::exists(temp / "nowhere"));
}

}  // namespace
}  // namespace hx
