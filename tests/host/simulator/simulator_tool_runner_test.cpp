// The simulator's tools run as real processes: their output, their failures,
// and the 6-second limit on the loop's clock.
#include "host/simulator/simulator_tool_runner.h"

#include <signal.h>

#include <fstream>

#include "tests/host/simulator/simulator_fixtures.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;

class ToolRunner : public testing::Test {
 protected:
  // A program that runs `body` under /bin/sh.
  std::string program(const std::string& name, const std::string& body) {
    const fs::path path = folder_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  bool running(const fs::path& pidFile) {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    return in >> pid && ::kill(pid, 0) == 0;
  }

  TempFolder folder_;
  ManualEventLoop loop_;
  SimulatorToolRunner runner_{loop_};
};

TEST_F(ToolRunner, GivesTheOutputOfATool) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {"prints", "printf 'out'; printf 'err' >&2", "out"},
      {"prints nothing", "true", ""},
      // More than a pipe holds: it is read while the tool runs.
      {"prints a lot", "head -c 1048576 /dev/zero | tr '\\0' x", std::string(1 << 20, 'x')},
      {"fails after printing", "printf 'partial'; exit 3", std::nullopt},
      {"killed", "kill -9 $$", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = finish(loop_, runner_.runTool(program("tool", c.body), {}));
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, c.output);
  }
  const auto missing = finish(loop_, runner_.runTool((folder_ / "missing").string(), {}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(ToolRunner, PassesArgumentsAndEnvironment) {
  const std::string tool = program("tool", "printf '%s|' \"$@\" \"$HX_TOOL_TEST\"");
  const auto given =
      finish(loop_, runner_.runTool(tool, {"a b", "c"}, Environment{{"HX_TOOL_TEST", "set"}}));
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "a b|c|set|");
  ::setenv("HX_TOOL_TEST", "inherited", 1);
  const auto inherited = finish(loop_, runner_.runTool(tool, {}));
  ::unsetenv("HX_TOOL_TEST");
  ASSERT_TRUE(inherited);
  EXPECT_EQ(*inherited, "inherited|");
}

TEST_F(ToolRunner, StopsAToolThatRunsSixSeconds) {
  struct Case {
    const char* name;
    std::string body;
    Seconds extra;  // after the limit, until it has gone
  };
  const Case cases[] = {
      {"ends on SIGTERM", "echo $$ > pid; printf 'early'; exec sleep 1000", Seconds(0)},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > pid; while :; do sleep 1; done",
       SimulatorToolRunner::kTimeLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_ / "pid");
    auto result = std::make_shared<std::optional<std::optional<std::string>>>();
    const std::string tool = program("slow", "cd '" + folder_.path().string() + "'; " + c.body);
    spawn(loop_, "slow tool", [this, result, tool]() -> Task<void> {
      result->emplace(co_await runner_.runTool(tool, {}));
    });
    ASSERT_TRUE(loop_.runUntil([&] { return running(folder_ / "pid"); }));
    loop_.advance(SimulatorToolRunner::kTimeLimit - Seconds(0.001));
    loop_.runUntil([&] { return result->has_value(); }, Seconds(0.2));
    EXPECT_FALSE(result->has_value()) << "stopped before its time";
    loop_.advance(Seconds(0.001) + c.extra);
    ASSERT_TRUE(loop_.runUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, std::nullopt);
    EXPECT_FALSE(running(folder_ / "pid"));
  }
}

TEST_F(ToolRunner, RunsToolsThroughXcrunForTheDeveloperFolder) {
  ToolStandIns tools;
  SimulatorToolRunner runner(loop_, tools.programs());
  const auto folder = finish(loop_, runner.developerDirectory());
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, ToolStandIns::kDeveloperDirectory) << "trimmed";

  tools.setSimctl(recorded("simctl-list.json"));
  const auto list = finish(loop_, runner.runJSON("simctl", {"list", "-j"}, "/dev/folder"));
  ASSERT_TRUE(list && *list);
  EXPECT_EQ(**list, recorded("simctl-list.json"));
  EXPECT_EQ(tools.calls().back(), "/dev/folder|simctl list -j");

  // Only a JSON object counts.
  for (const Json& output : {Json::array({1, 2}), Json("text")}) {
    tools.setSimctl(output);
    const auto other = finish(loop_, runner.runJSON("simctl", {"list", "-j"}, "/dev/folder"));
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, std::nullopt) << output.dump();
  }
  std::ofstream(tools.folder() / "simctl.json") << "{\"devices\": ";
  const auto cut = finish(loop_, runner.runJSON("simctl", {"list", "-j"}, "/dev/folder"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::nullopt);

  tools.failXcodeSelect();
  const auto none = finish(loop_, runner.developerDirectory());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

}  // namespace
}  // namespace hx::test
