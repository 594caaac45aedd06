#include "core/codec/desktop_entry.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(DesktopEntryTest, ExecLinesBecomeArgumentsWithoutFieldCodes) {
  using Args = std::vector<std::string>;
  for (const auto& [exec, args] : std::vector<std::pair<std::string, std::optional<Args>>>{
           {"trayscale", Args{"trayscale"}},
           {"trayscale --hide-window %U", Args{"trayscale", "--hide-window"}},
           {"\"/opt/Tail Scale/bin/app\" -x %f", Args{"/opt/Tail Scale/bin/app", "-x"}},
           {"app --rate=100%%", Args{"app", "--rate=100%"}},
           {"\"/opt/100%% sure/app\"", Args{"/opt/100% sure/app"}},
           {"app \"a \\\"b\\\"\" %i %c %k", Args{"app", "a \"b\""}},
           {"app\t-v", Args{"app", "-v"}},
           {"app;rm -rf ~ `x`", Args{"app;rm", "-rf", "~", "`x`"}},
           {"app \"unclosed", std::nullopt},
       }) {
    EXPECT_EQ(DesktopEntry::execArguments(exec), args) << exec;
  }
}

TEST(DesktopEntryTest, WhatIsWrittenReadsBackAsTheSameArguments) {
  const std::vector<std::string> arguments{
      "/usr/bin/plain", "/home/a b/Halvix Host", "50%", "\"quoted\" $HOME `cmd` back\\slash",
      "tab\there",      "line\nbreak",
  };
  std::string exec;
  for (const auto& argument : arguments) exec += (exec.empty() ? "" : " ") + DesktopEntry::quotedExecArgument(argument);
  const std::string stored = DesktopEntry::escapedString(exec);
  EXPECT_EQ(stored.find('\n'), std::string::npos) << "a value stays on its line";
  EXPECT_EQ(DesktopEntry::execArguments(DesktopEntry::unescapedString(stored)), arguments);
}

TEST(DesktopEntryTest, StringEscapesOfAKeyFile) {
  EXPECT_EQ(DesktopEntry::unescapedString("a\\sb\\tc\\nd\\re\\\\f\\"), "a b\tc\nd\re\\f\\");
  EXPECT_EQ(DesktopEntry::escapedString("a\\b\n\t\r"), "a\\\\b\\n\\t\\r");
}

}  // namespace
}  // namespace hx
