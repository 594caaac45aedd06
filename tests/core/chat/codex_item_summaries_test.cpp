#include "core/chat/codex_item_summaries.h"

#include <gtest/gtest.h>

#include <span>

#include "core/chat/codex_item_normalizer.h"
#include "core/codec/json_codec.h"

namespace hx {
namespace {

using namespace codex_items;
using Status = ChatTraceStepStatus;

ChatTraceStep step(const std::string& item, Status status = Status::completed) {
  return std::get<ChatTraceStep>(
      CodexItemNormalizer::normalize(parseJson(item), status, std::nullopt, std::nullopt).kind);
}

// An item and the title, detail and status of the step it gives.
struct StepCase {
  const char* item;
  const char* title;
  const char* detail;
  Status status = Status::completed;
};

void expectSteps(std::span<const StepCase> cases) {
  for (const StepCase& c : cases) {
    const ChatTraceStep s = step(c.item);
    EXPECT_EQ(s.title, c.title) << c.item;
    EXPECT_EQ(s.detail, c.detail) << c.item;
    EXPECT_EQ(s.status, c.status) << c.item;
  }
}

TEST(CodexItemSummaries, CommandText) {
  const struct {
    const char* array;
    const char* command;
  } arrays[] = {
      {R"(["bash","-lc","make test"])", "make test"},
      {R"(["/bin/zsh","-c","a","ignored"])", "a"},
      {R"j(["python3","-c","print(1)"])j", "python3 -c print(1)"},
      {R"(["bash","-x","ls"])", "bash -x ls"},
      {R"(["ls"])", "ls"},
      {R"([])", ""},
      {R"(["ls",1])", ""},
      {R"("ls")", ""},
  };
  for (const auto& a : arrays) {
    const Json value = parseJson(a.array);
    EXPECT_EQ(commandFromArray(&value), a.command) << a.array;
  }

  const struct {
    const char* text;
    const char* unwrapped;
  } unwraps[] = {
      {"/bin/zsh -lc 'git status'", "git status"},
      {"sh -c \"echo hi\"", "echo hi"},
      {"zsh -lc '", "'"},
      {"bash -lc 'echo 'a' b'", "echo 'a' b"},
      {"  bash -c   ls  \n", "ls"},
      {"bash -lc \"mixed'", "\"mixed'"},
      {"/usr/bin/bash -lc 'x'", "/usr/bin/bash -lc 'x'"},
      {"Bash -lc 'x'", "Bash -lc 'x'"},
      {"ls -la", "ls -la"},
  };
  for (const auto& u : unwraps) EXPECT_EQ(unwrapShellCommand(u.text), u.unwrapped) << u.text;

  EXPECT_EQ(oneLineCommand("cat <<EOF\r\n  line one\t\n\nline two\nEOF"),
            "cat <<EOF line one line two EOF");
  EXPECT_EQ(oneLineCommand("make \\\n  all"), "make \\ all");
  EXPECT_EQ(oneLineCommand(" \n \t "), "");

  const struct {
    const char* command;
    const char* output;
    const char* detail;
  } details[] = {
      {"ls", "a\nb", "$ ls\na\nb"},
      {"ls", "$ ls\nalready", "$ ls\nalready"},
      {"", "output only", "output only"},
      {"ls", "", "$ ls"},
      {"", "", ""},
  };
  for (const auto& d : details)
    EXPECT_EQ(commandDetail(d.command, d.output), d.detail) << d.command;
}

TEST(CodexItemSummaries, ActionSummaries) {
  const struct {
    const char* actions;
    std::optional<std::string> summary;
  } cases[] = {
      {R"([{"type":"read","path":"/w/docs/c.txt"},{"type":"search","query":"needle","path":"src/"},)"
       R"({"type":"list_files"},{"type":"read","path":"d.txt"}])",
       "Read c.txt \u2192 Searched src for \"needle\" \u2192 Listed directory"},
      {R"([{"type":"search"}])", "Searched code"},
      {R"([{"type":"search","query":"  q  "}])", "Searched \"q\""},
      {R"([{"type":"search","path":"/a/b"}])", "Searched b"},
      {R"([{"type":"listFiles","path":"/w/src"}])", "Listed src"},
      {R"([{"type":"Read","path":"x"}])", "Read x"},
      {R"([{"type":"read"}])", std::nullopt},
      {R"([{"type":"read","path":""},{"type":"unknown","cmd":"bash -lc 'npm test'"}])", "npm test"},
      {R"([{"command":"git diff"}])", "git diff"},
      {R"([{"type":"read"},{"type":"read"},{"type":"read"},{"type":"read","path":"late.txt"}])",
       std::nullopt},
      {R"([])", std::nullopt},
      {R"([{"type":"read","path":"a"},"x"])", std::nullopt},
      {R"({"type":"read","path":"a"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json value = parseJson(c.actions);
    EXPECT_EQ(commandActionSummary(&value), c.summary) << c.actions;
  }
  EXPECT_EQ(commandActionSummary(nullptr), std::nullopt);
}

TEST(CodexItemSummaries, CommandSteps) {
  const StepCase cases[] = {
      {R"({"type":"commandExecution","command":["bash","-lc","make test"],"aggregatedOutput":"ok"})",
       "make test", "$ make test\nok", Status::completed},
      {R"({"type":"commandExecution","command":"bash -lc 'cat <<X\na\nX'"})", "cat <<X a X",
       "$ cat <<X\na\nX", Status::completed},
      {R"({"type":"commandExecution","command":"","aggregatedOutput":""})", "Command", "",
       Status::completed},
      {R"({"type":"commandExecution","command":"x","parsed_cmd":[{"type":"read"}]})", "x", "$ x",
       Status::completed},
      {R"({"type":"commandExecution","command":"false","status":"completed","exitCode":1})",
       "false", "$ false", Status::failed},
      {R"({"type":"commandExecution","command":"sleep 9","status":"inProgress","exitCode":1})",
       "sleep 9", "$ sleep 9", Status::running},
      {R"({"type":"commandExecution","command":"x","exitCode":3})", "x", "$ x", Status::failed},
      {R"({"type":"commandExecution","command":"x","exitCode":"3"})", "x", "$ x",
       Status::completed},
  };
  expectSteps(cases);
  // The title is cut to 240 characters; the detail keeps the whole command.
  const std::string longCommand(300, 'c');
  const ChatTraceStep s = step(R"({"type":"commandExecution","command":")" + longCommand + "\"}");
  EXPECT_EQ(s.title, std::string(240, 'c'));
  EXPECT_EQ(s.detail, "$ " + longCommand);
  const ChatTraceStep running =
      step(R"({"type":"commandExecution","command":"x","exitCode":2})", Status::running);
  EXPECT_EQ(running.status, Status::running);
}

TEST(CodexItemSummaries, FileChanges) {
  const Json byPath = parseJson(
      R"({"b.txt":{"diff":"d","unifiedDiff":"u"},"a.txt":{"unified_diff":"ua"},"":{"diff":"x"},"c":5})");
  EXPECT_EQ(fileChanges(&byPath),
            (std::vector<FileChange>{{"a.txt", "ua"}, {"b.txt", "u"}, {"c", {}}}));
  const Json list = parseJson(
      R"([{"path":"x","unified_diff":"u","diff":"d"},{"path":""},{"diff":"no path"},{"path":"y","unifiedDiff":"v"}])");
  EXPECT_EQ(fileChanges(&list), (std::vector<FileChange>{{"x", "d"}, {"y", "v"}}));
  const Json other = parseJson("7");
  EXPECT_TRUE(fileChanges(&other).empty());
  EXPECT_EQ(diffSections({{"a", " \n\n "}, {"b", std::nullopt}, {"c", "\n+x\n"}}),
            std::vector<std::string>{"--- c\n+x"});

  const StepCase cases[] = {
      {R"({"type":"fileChange","changes":[]})", "Apply changes", ""},
      {R"({"type":"fileChange"})", "Apply changes", ""},
      {R"({"type":"fileChange","changes":[{"path":"src/app/main.c","diff":"+1"}]})", "Edit main.c",
       "\u2022 src/app/main.c\n\n--- src/app/main.c\n+1"},
      {R"({"type":"file_change","changes":{"z":{},"y":{},"x":{"diff":"  "}}})", "Edit 3 files",
       "\u2022 x\n\u2022 y\n\u2022 z"},
  };
  expectSteps(cases);
  // The diff block is cut to 4000 characters.
  const std::string big(5000, '+');
  const ChatTraceStep s =
      step(R"({"type":"fileChange","changes":[{"path":"f","diff":")" + big + "\"}]}");
  EXPECT_EQ(s.detail, "\u2022 f\n\n" + ("--- f\n" + big).substr(0, 4000));
}

TEST(CodexItemSummaries, ToolText) {
  const struct {
    const char* value;
    const char* text;
  } cases[] = {
      {"null", ""},
      {R"("plain")", "plain"},
      {"5", ""},
      {"true", ""},
      {R"({"content":[{"text":"a"},{"text":""},{"resource":{"text":"r"}},{"type":"image"}]})",
       "a\nr"},
      {R"({"content":[{"type":"image"}],"structuredContent":{"k":"v"}})", "{\"k\":\"v\"}"},
      {R"({"content":[],"structuredContent":null,"message":"boom"})", "boom"},
      {R"({"structuredContent":"","message":"after an empty structure"})",
       "after an empty structure"},
      {R"({"message":""})", "{\"message\":\"\"}"},
      {R"([{"text":"x"},{"text":"y"}])", "x\ny"},
      {R"([{"type":"inputImage","imageUrl":"https://a/b"}])",
       "[{\"imageUrl\":\"https:\\/\\/a\\/b\",\"type\":\"inputImage\"}]"},
      {R"({"z":1,"a":{"y":[1,"/"],"b":null}})", "{\"a\":{\"b\":null,\"y\":[1,\"\\/\"]},\"z\":1}"},
  };
  for (const auto& c : cases) {
    const Json value = parseJson(c.value);
    EXPECT_EQ(toolText(&value), c.text) << c.value;
  }
  EXPECT_EQ(toolText(nullptr), "");
  const Json longText = Json(std::string(5000, 't'));
  EXPECT_EQ(toolText(&longText).size(), 4000u);
}

TEST(CodexItemSummaries, ToolSteps) {
  const StepCase cases[] = {
      {R"({"type":"mcpToolCall","server":"fs","tool":"read","error":null,"status":"failed"})",
       "fs \u00B7 read", "", Status::failed},
      {R"({"type":"mcpToolCall","error":{"message":"denied"},"status":"completed","result":3})",
       "MCP \u00B7 tool", "Error: denied", Status::failed},
      {R"({"type":"mcp_tool_call","arguments":{"p":1},"result":{"content":[{"text":"ok"}]}})",
       "MCP \u00B7 tool", "Args: {\"p\":1}\nok", Status::completed},
      {R"({"type":"dynamicToolCall","namespace":"fs","tool":"read","success":false,"status":"completed"})",
       "fs.read", "", Status::failed},
      {R"({"type":"dynamicToolCall","namespace":"","success":true,"status":"inProgress"})", ".tool",
       "", Status::running},
      {R"({"type":"dynamic_tool_call","success":"no","result":"r","output":"o"})", "tool", "r",
       Status::completed},
      {R"({"type":"dynamicToolCall","contentItems":null,"result":"r"})", "tool", "",
       Status::completed},
      {R"({"type":"webSearch","query":"","action":{"queries":["one","two"]}})", "Search: one | two",
       "one | two", Status::completed},
      {R"({"type":"webSearch","action":{"query":"q","queries":["x"]}})", "Search: q", "q",
       Status::completed},
      {R"({"type":"webSearch","action":{"type":"openPage","url":"u"}})", "Web search", "",
       Status::completed},
  };
  expectSteps(cases);
  EXPECT_EQ(step(R"({"type":"mcpToolCall","durationMs":7.9})").durationMs, 7);
  EXPECT_EQ(step(R"({"type":"dynamicToolCall","duration_ms":8})").durationMs, 8);
  const std::string query(100, 'q');
  const ChatTraceStep search = step(R"({"type":"webSearch","query":")" + query + "\"}");
  EXPECT_EQ(search.title, "Search: " + std::string(64, 'q'));
  EXPECT_EQ(search.detail, query);
}

TEST(CodexItemSummaries, LastPathComponent) {
  for (const auto& [path, last] :
       std::vector<std::pair<std::string, std::string>>{{"/a/b/c.txt", "c.txt"},
                                                        {"src/", "src"},
                                                        {"/", "/"},
                                                        {"name", "name"},
                                                        {"", ""},
                                                        {"a//", "a"}}) {
    EXPECT_EQ(lastPathComponent(path), last) << path;
  }
}

}  // namespace
}  // namespace hx
