// scripts/run.sh in a scratch home: a settings file it cannot read is left
// as it is, and the script says which and what to do before it builds or
// starts anything.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/codec/shell_quote.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

TEST(RunScriptTest, LeavesASettingsFileItCannotReadUntouchedAndSaysSo) {
  if (test::runCommand("command -v node").empty()) GTEST_SKIP() << "Node is not installed";
  const struct {
    const char* name;
    const char* program;  // the folder of the settings file
    const char* argument;
    std::string contents;
    const char* why;
  } cases[] = {
      {"cut short", "org.halvix.app", "", R"({"gateway.address": "https:)", "it is not JSON text"},
      {"emptied", "org.halvix.app", "", "", "it is not JSON text"},
      {"not an object", "org.halvix.remote", "remote", R"(["HXServiceURL"])",
       "it does not hold a JSON object"},
      {"not UTF-8", "org.halvix.remote", "", "{\"HXServiceURL\": \"\xff\xfe\"}",
       "it is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder home;
    const fs::path file = home / ".local/share" / c.program / "user-defaults.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << c.contents;
    int status = -1;
    const std::string said =
        test::runCommand("env -i HOME=" + shellQuoted(home.path().string()) +
                             " PATH=" + shellQuoted(::getenv("PATH")) + " bash " +
                             shellQuoted((test::sourceRoot() / "scripts/run.sh").string()) + " " +
                             c.argument + " 2>&1",
                         &status);
    EXPECT_EQ(status, 1) << said;
    // Two lines and nothing else: no build, no relay, no program.
    const std::string first = "Cannot read the settings in " + file.string() + " (" + c.why;
    EXPECT_EQ(said.rfind(first, 0), 0u) << said;
    const std::string rest =
        "); it was left as it is.\n"
        "Repair it, or move it away to start with fresh settings, then run scripts/run.sh again.\n";
    EXPECT_TRUE(said.ends_with(rest)) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    EXPECT_EQ(test::readFile(file), c.contents);
    EXPECT_FALSE(fs::exists(file.string() + ".damaged"));
  }
}

}  // namespace
}  // namespace hx
