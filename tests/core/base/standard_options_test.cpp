// Which arguments make a program print its help or version and end.
#include "core/base/standard_options.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace hx {
namespace {

TEST(StandardOptions, AnswersHelpAndVersionAndNothingElse) {
  const struct {
    std::vector<std::string> arguments;
    std::optional<std::string> answer;
  } cases[] = {
      {{"--help"}, "HELP"},
      {{"-h"}, "HELP"},
      {{"--headless", "--help"}, "HELP"},
      {{"--version"}, "HalvixTest " + std::string(StandardOptions::version()) + "\n"},
      {{}, std::nullopt},
      {{"--headless"}, std::nullopt},
      {{"help"}, std::nullopt},
      {{"--helpful"}, std::nullopt},
      // After "--" every argument is a program's own.
      {{"--", "--help"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(StandardOptions::answer(c.arguments, "HalvixTest", "HELP"), c.answer);
  }
  EXPECT_TRUE(std::regex_match(std::string(StandardOptions::version()),
                               std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

// main's arguments: argv[0] is never an option.
TEST(StandardOptions, LeavesOutTheProgramsOwnName) {
  const char* argv[] = {"--version", "--help"};
  EXPECT_EQ(StandardOptions::answer(2, argv, "HalvixTest", "HELP"), "HELP");
  EXPECT_EQ(StandardOptions::answer(1, argv, "HalvixTest", "HELP"), std::nullopt);
  EXPECT_EQ(StandardOptions::answer(0, argv, "HalvixTest", "HELP"), std::nullopt);
}

}  // namespace
}  // namespace hx
