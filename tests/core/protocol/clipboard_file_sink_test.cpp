#include "core/protocol/clipboard_file_sink.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <optional>

#include "core/protocol/connection_fault.h"
#include "tests/support/fault_kind.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

constexpr std::uint64_t noBudget = UINT64_MAX;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

bool refused(const std::function<void()>& call) {
  return test::faultKindOf<ConnectionFault>(call) == ConnectionFault::Kind::invalidMessage;
}

std::size_t entriesUnder(const fs::path& path) {
  return static_cast<std::size_t>(
      std::distance(fs::recursive_directory_iterator(path), fs::recursive_directory_iterator()));
}

class ClipboardFileSinkTest : public ::testing::Test {
 protected:
  test::TempFolder root_;
};

TEST(ClipboardFileSinkNames, ValidName) {
  const std::pair<std::string, bool> cases[] = {
      {"report.pdf", true},
      {".hidden", true},
      {std::string(255, 'n'), true},
      {std::string(253, 'n') + "\xC3\xA9", true},  // 255 bytes with a two-byte letter
      {"", false},
      {".", false},
      {"..", false},
      {std::string(256, 'n'), false},
      {std::string(254, 'n') + "\xC3\xA9", false},
      {"a/b", false},
      {"/etc", false},
      {"../up", false},
      {"a:b", false},
      {"tab\there", false},
      {std::string("nul\0l", 5), false},
      {"zero\xE2\x80\x8Djoiner", false},  // U+200D is a format character
      {"bad\xFFutf8", false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ClipboardFileSink::validName(name), valid);
  }
}

TEST_F(ClipboardFileSinkTest, FileCountBounds) {
  for (const std::int64_t count : {0, 65, -1}) {
    SCOPED_TRACE(count);
    EXPECT_TRUE(refused([&] { ClipboardFileSink(count, root_ / "nested", noBudget); }));
    EXPECT_FALSE(fs::exists(root_ / "nested"));
  }
  for (const std::int64_t count : {1, 64}) {
    ClipboardFileSink sink(count, root_ / "nested" / "deeper", noBudget);
    EXPECT_EQ(sink.directory().parent_path(), root_ / "nested" / "deeper");
    EXPECT_EQ(fs::status(sink.directory()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(root_ / "nested").permissions(), fs::perms::owner_all);
  }
}

TEST_F(ClipboardFileSinkTest, WritesEachFileInItsNumberedFolder) {
  Paths handed;
  fs::path directory;
  {
    ClipboardFileSink sink(3, root_.path(), noBudget);
    directory = sink.directory();
    sink.begin("same.txt", 5);
    sink.append(bytes("hel"));
    sink.append(bytes("lo"));
    sink.begin("same.txt", 0);  // complete at once
    EXPECT_TRUE(refused([&] { sink.append(bytes("x")); }));
    sink.begin(".profile", 2);
    sink.append(bytes("ok"));
    sink.publish(true, [&](const Paths& paths) { handed = paths; });
  }
  EXPECT_EQ(handed, (Paths{directory / "0" / "same.txt", directory / "1" / "same.txt",
                           directory / "2" / ".profile"}));
  EXPECT_EQ(test::readFile(handed[0]), "hello");
  EXPECT_EQ(test::readFile(handed[1]), "");
  EXPECT_EQ(test::readFile(handed[2]), "ok");
}

TEST_F(ClipboardFileSinkTest, RefusalsChangeNothing) {
  ClipboardFileSink sink(2, root_.path(), noBudget);
  EXPECT_TRUE(refused([&] { sink.append(bytes("early")); }));
  EXPECT_TRUE(refused([&] { sink.begin("../escape", 1); }));
  EXPECT_TRUE(refused([&] { sink.publish(true, [](const Paths&) {}); }));

  const std::uint64_t size = ClipboardFileSink::chunkSize + 10;
  sink.begin("a", size);
  EXPECT_TRUE(refused([&] { sink.begin("b", 1); }));  // "a" still expects bytes
  EXPECT_TRUE(refused([&] { sink.append({}); }));
  EXPECT_TRUE(
      refused([&] { sink.append(std::vector<std::uint8_t>(ClipboardFileSink::chunkSize + 1)); }));
  sink.append(std::vector<std::uint8_t>(ClipboardFileSink::chunkSize, 'x'));
  EXPECT_TRUE(refused([&] { sink.append(std::vector<std::uint8_t>(11, 'y')); }));
  EXPECT_EQ(fs::file_size(sink.urls()[0]), ClipboardFileSink::chunkSize);  // nothing written
  EXPECT_TRUE(refused([&] { sink.publish(true, [](const Paths&) {}); }));
  sink.append(std::vector<std::uint8_t>(10, 'z'));

  EXPECT_TRUE(refused([&] { sink.publish(true, [](const Paths&) {}); }));  // "b" not begun
  sink.begin("b", 0);
  EXPECT_TRUE(refused([&] { sink.begin("c", 0); }));  // all announced files begun
  EXPECT_EQ(sink.urls().size(), 2u);
  sink.publish(true, [](const Paths&) {});
  EXPECT_TRUE(refused([&] { sink.publish(true, [](const Paths&) {}); }));
  EXPECT_EQ(fs::file_size(sink.urls()[0]), size);
}

TEST_F(ClipboardFileSinkTest, AnnouncedSizesStayWithinTheOwnersBudget) {
  ClipboardFileSink sink(3, root_.path(), 10);
  sink.begin("a", 6);
  sink.append(bytes("123456"));
  EXPECT_TRUE(refused([&] { sink.begin("b", 5); }));
  EXPECT_TRUE(refused([&] { sink.begin("b", UINT64_MAX); }));
  EXPECT_EQ(sink.urls().size(), 1u);
  EXPECT_FALSE(fs::exists(sink.directory() / "1"));
  sink.begin("b", 4);  // exactly the budget
  sink.append(bytes("7890"));
  EXPECT_TRUE(refused([&] { sink.begin("c", 1); }));
  sink.begin("c", 0);
}

TEST_F(ClipboardFileSinkTest, StagingFolderOutlivesTheSinkOnlyWhenKept) {
  enum class End { keep, handOff, handOffTwice, noPublish, bodyThrows, incomplete };
  const std::pair<End, bool> cases[] = {
      {End::keep, true},       {End::handOff, false},    {End::handOffTwice, false},
      {End::noPublish, false}, {End::bodyThrows, false}, {End::incomplete, false},
  };
  for (const auto& [end, survives] : cases) {
    SCOPED_TRACE(static_cast<int>(end));
    fs::path directory;
    {
      ClipboardFileSink sink(1, root_.path(), noBudget);
      directory = sink.directory();
      sink.begin("f", 3);
      const std::string content = end == End::incomplete ? "ab" : "abc";
      sink.append(bytes(content));
      std::size_t calls = 0;
      const auto body = [&](const Paths& paths) {
        EXPECT_EQ(test::readFile(paths.at(0)), "abc");
        ++calls;
      };
      switch (end) {
        case End::keep:
          sink.publish(true, body);
          break;
        case End::handOff:
          sink.publish(false, body);
          break;
        case End::handOffTwice:
          sink.publish(false, body);
          sink.publish(false, body);
          EXPECT_EQ(calls, 2u);
          break;
        case End::bodyThrows:
          EXPECT_THROW(sink.publish(true, [](const Paths&) { throw std::runtime_error("full"); }),
                       std::runtime_error);
          break;
        case End::noPublish:
        case End::incomplete:
          break;
      }
    }
    EXPECT_EQ(fs::exists(directory), survives);
    EXPECT_EQ(entriesUnder(root_.path()), survives ? 3u : 0u);
    fs::remove_all(directory);
  }
}

TEST_F(ClipboardFileSinkTest, NeverFollowsALinkOutOfItsFolder) {
  test::TempFolder outside;
  ClipboardFileSink sink(2, root_.path(), noBudget);
  sink.begin("a", 0);
  // Someone plants a link where the next file's folder goes.
  fs::create_directory_symlink(outside.path(), sink.directory() / "1");
  EXPECT_THROW(sink.begin("a", 1), FileError);
  EXPECT_EQ(entriesUnder(outside.path()), 0u);
}

TEST_F(ClipboardFileSinkTest, FailedWriteKeepsTheFileAtItsAcceptedLength) {
  // A file-size limit makes the kernel refuse the write (EFBIG) instead of
  // ending the process, as a full disk would.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);

  ClipboardFileSink sink(1, root_.path(), noBudget);
  sink.begin("f", 8);
  sink.append(bytes("1234"));
  rlimit small = previous;
  small.rlim_cur = 6;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(sink.append(bytes("5678")), FileError);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(fs::file_size(sink.urls()[0]), 4u);
  sink.append(bytes("5678"));  // the same chunk again, once the disk has room
  sink.publish(true, [](const Paths& paths) { EXPECT_EQ(test::readFile(paths[0]), "12345678"); });
}

}  // namespace
}  // namespace hx
