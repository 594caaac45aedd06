#include "core/chat/codex_item_normalizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "core/codec/json_codec.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using N = CodexItemNormalizer;
using Status = ChatTraceStepStatus;

N::NormalizedItem normalized(std::string_view item, Status status = Status::completed) {
  return N::normalize(parseJson(item), status, 1000, 2000);
}

ChatTraceStep stepOf(const N::NormalizedItem& item) {
  const auto* step = std::get_if<ChatTraceStep>(&item.kind);
  if (step == nullptr) {
    ADD_FAILURE() << "not a trace step";
    return {};
  }
  return *step;
}

// A short text of an outcome: "user:<text>", "commentary:<text>",
// "final:<text>", "step:<kind>:<status>:<title>" or "ignored".
std::string outline(const N::NormalizedItem& item) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, N::UserMessage>) return "user:" + k.text;
        if constexpr (std::is_same_v<K, N::CommentaryMessage>) return "commentary:" + k.text;
        if constexpr (std::is_same_v<K, N::FinalAssistantMessage>) return "final:" + k.text;
        if constexpr (std::is_same_v<K, ChatTraceStep>) {
          return "step:" + std::string(rawValue(k.kind)) + ":" + std::string(rawValue(k.status)) +
                 ":" + k.title;
        }
        return "ignored";
      },
      item.kind);
}

// One item of every type the app-server's schema lists, written by hand in the
// server's own form (explicit nulls included), with the outcome each must give.
TEST(CodexItemNormalizer, EveryItemType) {
  const Json cases =
      parseJson(test::readFile(test::sourceRoot() / "tests/data/chat/codex_items_by_type.json"));
  for (const Json& c : cases) {
    const std::string name = c["name"].get<std::string>();
    const Status status = c.contains("status") ? fromJson<Status>(c["status"]) : Status::completed;
    const N::NormalizedItem item = N::normalize(c["item"], status, 1000, 2000);
    const Json& expect = c["expect"];
    const std::string kind = expect["kind"].get<std::string>();
    if (kind == "traceStep") {
      Json stepJson = expect["step"];
      ChatTraceStep actual = stepOf(item);
      if (stepJson["id"] == "*") {
        EXPECT_TRUE(Uuid::parse(actual.id)) << name;
        stepJson["id"] = actual.id;
      }
      const ChatTraceStep step = ChatTraceStep::fromJson(stepJson);
      EXPECT_EQ(actual, step) << name << "\n" << encodeJson(actual);
      EXPECT_EQ(item.startedAtMs, step.startedAtMs) << name;
      EXPECT_EQ(item.completedAtMs, step.completedAtMs) << name;
      continue;
    }
    EXPECT_EQ(item.startedAtMs, expect["startedAtMs"].get<std::int64_t>()) << name;
    EXPECT_EQ(item.completedAtMs, expect["completedAtMs"].get<std::int64_t>()) << name;
    if (kind == "userMessage") {
      EXPECT_EQ(item.kind, N::NormalizedItem::Kind(N::UserMessage{
                               expect["text"], std::nullopt,
                               expect["imageNames"].get<std::vector<std::string>>()}))
          << name;
    } else if (kind == "commentaryMessage") {
      EXPECT_EQ(item.kind,
                N::NormalizedItem::Kind(N::CommentaryMessage{expect["id"], expect["text"]}))
          << name;
    } else if (kind == "finalAssistantMessage") {
      EXPECT_EQ(item.kind,
                N::NormalizedItem::Kind(N::FinalAssistantMessage{expect["id"], expect["text"]}))
          << name;
    } else {
      EXPECT_EQ(outline(item), "ignored") << name;
    }
  }
}

// The types listed by the schema of the Codex app-server the tests run
// (`codex app-server generate-json-schema`): each has its case above.
TEST(CodexItemNormalizer, SchemaTypesAllHaveACase) {
  const fs::path cli = test::sourceRoot() / "tests/support/node_modules/.bin/codex";
  if (!fs::exists(cli)) GTEST_SKIP() << "run scripts/setup.sh to install the Codex CLI";
  const fs::path out = test::binaryDir() / "codex-schema";
  fs::remove_all(out);
  int status = 0;
  test::runCommand("'" + cli.string() + "' app-server generate-json-schema --out '" + out.string() +
                       "' >/dev/null 2>&1",
                   &status);
  ASSERT_EQ(status, 0);
  const Json schema = parseJson(test::readFile(out / "v2/ItemCompletedNotification.json"));
  std::set<std::string> schemaTypes;
  for (const Json& variant : schema["definitions"]["ThreadItem"]["oneOf"]) {
    schemaTypes.insert(variant["properties"]["type"]["enum"][0].get<std::string>());
  }
  EXPECT_GE(schemaTypes.size(), 19u);

  std::set<std::string> covered;
  const Json cases =
      parseJson(test::readFile(test::sourceRoot() / "tests/data/chat/codex_items_by_type.json"));
  for (const Json& c : cases) covered.insert(c["item"]["type"].get<std::string>());
  for (const std::string& type : schemaTypes) EXPECT_TRUE(covered.contains(type)) << type;
}

// Every item the real app-server sent in the recorded turns, as the broker
// normalizes a completed item.
TEST(CodexItemNormalizer, RecordedTurns) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"agent-message",
       {"user:Say hello.", "step:reasoning:completed:Greeting the user.",
        "final:Hello! How can I help?"}},
      {"commentary-and-final",
       {"user:Look around, then answer.", "commentary:Let me check the folder first.",
        "step:commandExecution:completed:Listed directory", "final:The folder is empty."}},
      {"command-execution",
       {"user:Print a greeting from the shell.",
        "step:commandExecution:completed:printf 'hello\\nworld\\n'",
        "final:The command printed two lines."}},
      {"command-failed",
       {"user:Run a failing command.", "step:commandExecution:failed:Listed folder",
        "final:The folder does not exist."}},
      {"command-approval",
       {"user:Create a file with the shell.",
        "step:commandExecution:completed:touch created-by-command.txt", "final:Created the file."}},
      {"command-declined",
       {"user:Remove a file with the shell.", "step:commandExecution:failed:rm -f missing.txt",
        "final:You declined, so nothing was removed."}},
      {"file-change",
       {"user:Write some notes, then change them.", "step:fileChange:completed:Edit notes.txt",
        "step:fileChange:completed:Edit notes.txt", "final:Wrote and updated notes.txt."}},
      {"file-change-approval",
       {"user:Write some notes.", "step:fileChange:completed:Edit notes.txt",
        "final:Wrote notes.txt."}},
      {"web-search",
       {"user:Search the web.", "step:webSearch:completed:Search: halvix release notes",
        "final:Here is what I found."}},
      {"user-input", {"user:Ask me which colour I like.", "final:Blue it is."}},
  };
  const fs::path folder = test::sourceRoot() / "tests/data/codex/items";
  ASSERT_TRUE(fs::is_directory(folder));
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::istringstream lines(test::readFile(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      const Json message = parseJson(line);
      if (message.value("method", "") != "item/completed") continue;
      const Json& item = message["params"]["item"];
      const auto outcome = N::normalize(item, Status::completed, std::nullopt, 42);
      seen[entry.path().stem().string()].push_back(outline(outcome));
      EXPECT_EQ(outcome.startedAtMs, item["startedAtMs"].get<std::int64_t>());
      EXPECT_EQ(outcome.completedAtMs, item["completedAtMs"].get<std::int64_t>());
      if (const auto* step = std::get_if<ChatTraceStep>(&outcome.kind)) {
        EXPECT_EQ(step->id, item["id"].get<std::string>());
      }
    }
  }
  for (const auto& [scenario, outlines] : expected) {
    EXPECT_EQ(seen[scenario], outlines) << scenario;
  }
  // Details of two recorded commands.
  std::istringstream failed(test::readFile(folder / "command-failed.jsonl"));
  for (std::string line; std::getline(failed, line);) {
    const Json message = parseJson(line);
    if (message.value("method", "") != "item/completed" ||
        message["params"]["item"]["type"] != "commandExecution") {
      continue;
    }
    const ChatTraceStep step =
        stepOf(N::normalize(message["params"]["item"], Status::completed, {}, {}));
    EXPECT_EQ(
        step.detail,
        "$ ls /no/such/folder\nls: cannot access '/no/such/folder': No such file or directory\n");
    EXPECT_EQ(step.exitCode, 2);
    EXPECT_EQ(step.cwd, "/home/user/project");
  }
}

TEST(CodexItemNormalizer, DispatchAndMessages) {
  const struct {
    const char* item;
    const char* outline;
  } cases[] = {
      {R"({"type":"  AgentMessage \n","text":"hi"})", "final:hi"},
      {R"({"type":"agent_message","content":"from content"})", "final:from content"},
      {R"({"type":"agentMessage","content":[{"text":"a"},{"output_text":"b"},{"x":1}]})",
       "final:a\nb"},
      {R"({"type":"agentMessage","phase":"Commentary","text":" \n "})", "ignored"},
      {R"({"type":"agentMessage","phase":"final_answer"})", "final:"},
      {R"({"type":"agentMessage","phase":"COMMENTARY","text":"  spaced  "})",
       "commentary:  spaced  "},
      {R"({"id":"x"})", "ignored"},
      {R"({"type":"somethingNew","id":"x"})", "ignored"},
      {R"({"type":"web_search_call","query":"q"})", "step:webSearch:completed:Search: q"},
      {R"({"type":"exited_review_mode"})", "step:review:completed:Finished review"},
      {R"({"type":"entered_review_mode"})", "step:review:completed:Started review"},
      {R"({"type":"context_compaction"})", "step:compaction:completed:Context compacted"},
      {R"({"type":"collab_agent_tool_call"})",
       "step:collabAgent:completed:Subagent \u00B7 Subagent"},
      {R"({"type":"sub_agent_activity","status":"failed","tool":"t"})",
       "step:collabAgent:failed:Subagent \u00B7 t"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline(normalized(c.item)), c.outline) << c.item;

  // Ignored items still carry both times.
  const auto ignored =
      N::normalize(parseJson(R"({"type":"x","createdAt":5})"), Status::running, 1, 2);
  EXPECT_EQ(ignored.startedAtMs, 5);
  EXPECT_EQ(ignored.completedAtMs, 2);
  // Items without an id get a fresh one every time.
  EXPECT_NE(stepOf(normalized(R"({"type":"plan"})")).id,
            stepOf(normalized(R"({"type":"plan"})")).id);
}

TEST(CodexItemNormalizer, UserMessages) {
  const auto user = std::get<N::UserMessage>(
      normalized(R"({"type":"userMessage","content":[{"type":"input_text","text":"a"},)"
                 R"({"type":"TEXT","text":"b"},{"type":"input_image"},)"
                 R"({"type":"localImage","path":"/x/y/shot.png"},{"type":"local_image"},)"
                 R"({"type":"text"},{"type":"file","text":"not shown"}]})")
          .kind);
  EXPECT_EQ(user.text, "a\nb");
  EXPECT_EQ(user.imageNames, (std::vector<std::string>{"Image", "shot.png", "Image"}));

  const std::string valid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const struct {
    std::string fields;
    std::optional<Uuid> clientID;
  } ids[] = {
      {R"("clientId":"not-a-uuid","client_id":")" + valid + "\"", std::nullopt},
      {R"("client_id":")" + valid + "\"", Uuid::parse(valid)},
      {R"("clientId":")" + valid + "\"", Uuid::parse(valid)},
      {R"("clientId":null,"client_id":")" + valid + "\"", Uuid::parse(valid)},
      {R"("clientId":5)", std::nullopt},
  };
  for (const auto& c : ids) {
    const auto message =
        std::get<N::UserMessage>(normalized(R"({"type":"user_message",)" + c.fields + "}").kind);
    EXPECT_EQ(message.clientID, c.clientID) << c.fields;
  }
  // Content that is no array of objects counts as empty.
  EXPECT_EQ(std::get<N::UserMessage>(normalized(R"({"type":"userMessage","content":"text"})").kind),
            N::UserMessage{});
}

TEST(CodexItemNormalizer, Reasoning) {
  const struct {
    const char* item;
    const char* title;
    const char* detail;
  } cases[] = {
      {R"({"type":"reasoning","summary":["**Plan** the work\nsecond line","Another"],"content":["raw"]})",
       "Plan the work", "**Plan** the work\nsecond line\n\nAnother"},
      {R"({"type":"reasoning","summary":[],"content":["raw one","raw two"]})", "Thinking",
       "raw one\n\nraw two"},
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"From objects"}]})",
       "From objects", "From objects"},
      {R"({"type":"reasoning","summary_text":"snake","raw_content":"r"})", "snake", "snake"},
      {R"({"type":"reasoning","summary":["****\nx"]})", "Thinking", "****\nx"},
      {R"({"type":"reasoning"})", "Thinking", ""},
  };
  for (const auto& c : cases) {
    const ChatTraceStep step = stepOf(normalized(c.item, Status::running));
    EXPECT_EQ(step.title, c.title) << c.item;
    EXPECT_EQ(step.detail, c.detail) << c.item;
    EXPECT_EQ(step.status, Status::running) << c.item;
  }
  const std::string longLine(80, 'w');
  EXPECT_EQ(stepOf(normalized(R"({"type":"reasoning","summary":[")" + longLine + "\"]}")).title,
            std::string(64, 'w'));
}

TEST(CodexItemNormalizer, LongDetailsAreCut) {
  const std::string output(30000, 'o');
  const ChatTraceStep step = stepOf(normalized(
      R"({"type":"commandExecution","command":"make","aggregatedOutput":")" + output + "\"}"));
  EXPECT_TRUE(step.detail.starts_with("$ make\n\u2026 (earlier output omitted)\n"));
  EXPECT_EQ(step.detail.size(), ChatTraceStep::detailByteLimit + 6);
}

}  // namespace
}  // namespace hx
