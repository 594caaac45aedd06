#include "platform/defaults/json_file_user_defaults.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/codec/json_codec.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<fs::path> replacementsBeside(const fs::path& file) {
  std::vector<fs::path> found;
  const std::string prefix = file.filename().string() + ".tmp-";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

TEST(JsonFileUserDefaults, KeepsEachKindAcrossRestarts) {
  test::TempFolder folder;
  // The data folder does not exist yet on a first start.
  const fs::path file = folder / "data" / JsonFileUserDefaults::fileName;
  {
    JsonFileUserDefaults defaults(file);
    defaults.setData("d", Bytes{0, 1, 0xff});
    defaults.setString("s", "https://relay.example/");
    defaults.setInteger("i", -9007199254740993);  // beyond a double's exact range
    defaults.setBoolean("b", false);
    defaults.setString("gone", "x");
    defaults.remove("gone");
  }
  EXPECT_EQ(fs::status(folder / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  JsonFileUserDefaults defaults(file);
  EXPECT_FALSE(defaults.refusal());
  EXPECT_EQ(defaults.data("d"), (Bytes{0, 1, 0xff}));
  EXPECT_EQ(defaults.string("s"), "https://relay.example/");
  EXPECT_EQ(defaults.integer("i"), -9007199254740993);
  EXPECT_EQ(defaults.boolean("b"), false);
  EXPECT_EQ(defaults.string("gone"), std::nullopt);

  // A value of one kind is nothing when read as another.
  EXPECT_EQ(defaults.string("d"), std::nullopt);
  EXPECT_EQ(defaults.data("s"), std::nullopt);
  EXPECT_EQ(defaults.integer("b"), std::nullopt);
  EXPECT_EQ(defaults.boolean("i"), std::nullopt);
}

// A file that a crash, a disk fault or a hand edit left unreadable is set
// aside whole, never parsed into settings and never overwritten.
TEST(JsonFileUserDefaults, RefusesADamagedFileAndKeepsItAside) {
  const std::string_view damaged[] = {
      "",                                // emptied by a writer that truncates first
      "{\"gateway.address\": \"https:",  // cut short
      "[\"gateway.address\"]",           // not an object
      "{\"s\": \"\xff\xfe\"}",           // not UTF-8
  };
  for (std::string_view contents : damaged) {
    SCOPED_TRACE(testing::PrintToString(std::string(contents)));
    test::TempFolder folder;
    const fs::path file = folder / JsonFileUserDefaults::fileName;
    writeText(file, contents);

    JsonFileUserDefaults defaults(file);
    EXPECT_TRUE(defaults.refusal());
    EXPECT_EQ(defaults.keptCopy(), folder / "user-defaults.json.damaged");
    EXPECT_EQ(defaults.string("gateway.address"), std::nullopt);
    defaults.setString("s", "new");

    EXPECT_EQ(test::readFile(folder / "user-defaults.json.damaged"), contents);
    JsonFileUserDefaults reopened(file);
    EXPECT_FALSE(reopened.refusal());
    EXPECT_FALSE(reopened.keptCopy());
    EXPECT_EQ(reopened.string("s"), "new");
  }
}

// A second damaged file is kept beside the first, which stays as it was.
TEST(JsonFileUserDefaults, KeepsEachDamagedFileApart) {
  test::TempFolder folder;
  const fs::path file = folder / JsonFileUserDefaults::fileName;
  for (const char* contents : {"first", "second", "third"}) {
    writeText(file, contents);
    JsonFileUserDefaults defaults(file);
    EXPECT_TRUE(defaults.refusal());
  }
  EXPECT_EQ(test::readFile(folder / "user-defaults.json.damaged"), "first");
  EXPECT_EQ(test::readFile(folder / "user-defaults.json.damaged.1"), "second");
  EXPECT_EQ(test::readFile(folder / "user-defaults.json.damaged.2"), "third");
  writeText(file, "fourth");
  EXPECT_EQ(JsonFileUserDefaults(file).keptCopy(), folder / "user-defaults.json.damaged.3");
}

// One member with a value of no known form (a damaged entry, or a kind a newer
// version writes) must not cost the other keys, and survives later changes.
TEST(JsonFileUserDefaults, RefusesADamagedMemberWithoutLosingTheOthers) {
  test::TempFolder folder;
  const fs::path file = folder / JsonFileUserDefaults::fileName;
  writeText(file, R"({"gateway.address":"https://relay.example","badData":{"data":"@@@"},)"
                  R"("fraction":1.5,"later":[1,2],"host.enabled":true})");

  JsonFileUserDefaults defaults(file);
  EXPECT_FALSE(defaults.refusal());
  EXPECT_EQ(defaults.string("gateway.address"), "https://relay.example");
  EXPECT_EQ(defaults.boolean("host.enabled"), true);
  EXPECT_EQ(defaults.data("badData"), std::nullopt);
  EXPECT_EQ(defaults.integer("fraction"), std::nullopt);
  EXPECT_EQ(defaults.data("later"), std::nullopt);

  defaults.setInteger("n", 7);
  const Json written = parseJson(test::readFile(file));
  EXPECT_EQ(written["badData"], Json::parse(R"({"data":"@@@"})"));
  EXPECT_EQ(written["fraction"], 1.5);
  EXPECT_EQ(written["later"], Json::parse("[1,2]"));
  EXPECT_EQ(written["gateway.address"], "https://relay.example");
  EXPECT_EQ(written["n"], 7);
}

TEST(JsonFileUserDefaults, AFailedWriteReportsAndKeepsThePreviousValue) {
  test::TempFolder folder;
  const fs::path file = folder / "data" / JsonFileUserDefaults::fileName;
  JsonFileUserDefaults defaults(file);
  defaults.setString("k", "old");

  // The data folder gives way to a plain file: nothing can be written beside it.
  fs::rename(folder / "data", folder / "moved");
  writeText(folder / "data", "");

  EXPECT_THROW(defaults.setString("k", "new"), UserDefaultsError);
  EXPECT_EQ(defaults.string("k"), "old");
  EXPECT_THROW(defaults.setString("bad", "\xff"), UserDefaultsError);  // not UTF-8
  EXPECT_EQ(defaults.string("bad"), std::nullopt);
}

TEST(JsonFileUserDefaults, TextThatIsNotUtf8IsRefusedAndLosesNothing) {
  test::TempFolder folder;
  JsonFileUserDefaults defaults(folder / JsonFileUserDefaults::fileName);
  defaults.setString("k", "kept");
  EXPECT_THROW(defaults.setString("k", "a\xff"), UserDefaultsError);
  EXPECT_THROW(defaults.setString("\xc3", "v"), UserDefaultsError);
  EXPECT_EQ(JsonFileUserDefaults(folder / JsonFileUserDefaults::fileName).string("k"), "kept");
}

// A writer killed while its new file is half written (before the rename) must
// leave the previous file whole; the next start clears the leftover.
TEST(JsonFileUserDefaults, SurvivesAWriterKilledBetweenWriteAndRename) {
  test::TempFolder folder;
  const fs::path file = folder / JsonFileUserDefaults::fileName;
  constexpr std::size_t bigWrite = 256 << 10;  // large enough that a write takes a while
  {
    JsonFileUserDefaults defaults(file);
    defaults.setString("gateway.address", "https://relay.example");
    defaults.setData("big", Bytes(bigWrite, 0));
  }

  int cutShort = 0;
  for (int round = 1; round <= 20 && cutShort < 3; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        JsonFileUserDefaults defaults(file);
        for (std::uint8_t fill = 1;; fill = static_cast<std::uint8_t>(fill % 250 + 1)) {
          defaults.setData("big", Bytes(bigWrite, fill));
        }
      } catch (...) {
      }
      ::_exit(1);
    }

    // Kill the writer as soon as its new file holds some bytes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& replacement : replacementsBeside(file)) {
        if (fs::file_size(replacement, ec) > 0 && !ec) seen = true;
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(seen) << "the writer never started a replacement";
    if (!replacementsBeside(file).empty()) ++cutShort;

    JsonFileUserDefaults defaults(file);
    EXPECT_FALSE(defaults.refusal());
    EXPECT_EQ(defaults.string("gateway.address"), "https://relay.example");
    const std::optional<Bytes> big = defaults.data("big");
    ASSERT_TRUE(big);
    ASSERT_EQ(big->size(), bigWrite);
    EXPECT_TRUE(std::all_of(big->begin(), big->end(), [&](auto b) { return b == big->front(); }));
    EXPECT_TRUE(replacementsBeside(file).empty());
  }
  EXPECT_GT(cutShort, 0) << "no kill landed between write and rename";
}

}  // namespace
}  // namespace hx
