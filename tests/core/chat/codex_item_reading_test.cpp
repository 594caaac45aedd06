#include "core/chat/codex_item_reading.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "core/codec/json_codec.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using Status = ChatTraceStepStatus;
using namespace codex_items;

Json item(std::string_view text) { return parseJson(text); }

TEST(CodexItemReading, TypeKey) {
  const struct {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"type":"commandExecution"})", "commandexecution"},
      {R"({"type":"command_execution"})", "command_execution"},
      {R"({"type":"  AgentMessage \n"})", "agentmessage"},
      {R"({"type":7})", ""},
      {R"({"type":null})", ""},
      {R"({})", ""},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(typeKey(item(c.json)), c.key) << c.json;
}

TEST(CodexItemReading, ItemID) {
  EXPECT_EQ(itemID(item(R"({"id":"item_1","call_id":"call"})")), "item_1");
  EXPECT_EQ(itemID(item(R"({"id":42,"call_id":"call_9"})")), "call_9");
  EXPECT_EQ(itemID(item(R"({"id":"","call_id":"call_9"})")), "");
  const std::string fresh = itemID(item(R"({"id":null})"));
  EXPECT_TRUE(Uuid::parse(fresh));
  EXPECT_EQ(fresh, Uuid::parse(fresh)->toString());  // canonical upper-case text
  EXPECT_NE(fresh, itemID(item(R"({})")));
}

TEST(CodexItemReading, TimesFromTheFirstPresentKey) {
  const struct {
    const char* json;
    ItemTimes times;
  } cases[] = {
      {R"({"startedAtMs":10,"completedAtMs":20})", {10, 20}},
      {R"({"started_at_ms":11,"completed_at_ms":21})", {11, 21}},
      // Seconds are taken as milliseconds as they stand.
      {R"({"createdAt":1700000000,"completedAt":1700000001.9})", {1700000000, 1700000001}},
      {R"({"created_at":-2.5,"completed_at":3})", {-2, 3}},
      // A present but unusable first key keeps the later ones from being read.
      {R"({"startedAtMs":"10","started_at_ms":11,"completedAtMs":null,"completed_at_ms":21})",
       {100, 200}},
      {R"({"startedAtMs":{},"completedAtMs":[1]})", {100, 200}},
      {R"({})", {100, 200}},
      {R"({"startedAtMs":1e300})", {100, 200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(itemTimes(item(c.json), 100, 200), c.times) << c.json;
  }
  EXPECT_EQ(itemTimes(item("{}"), std::nullopt, std::nullopt), (ItemTimes{}));
}

TEST(CodexItemReading, Int64Value) {
  const struct {
    const char* json;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"5", 5},
      {"-5", -5},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"\"5\"", {}},
      {"true", {}},
      {"null", {}},
      {"[1]", {}},
      {"{}", {}},
      {"1e19", {}},
      {"-1e19", {}},
      {"9223372036854775807", INT64_MAX},
      {"18446744073709551615", {}},
  };
  for (const auto& c : cases) {
    const Json value = item(c.json);
    EXPECT_EQ(int64Value(&value), c.value) << c.json;
  }
  EXPECT_FALSE(int64Value(nullptr));
}

TEST(CodexItemReading, StringList) {
  const struct {
    const char* json;
    std::vector<std::string> list;
  } cases[] = {
      {R"(["a","","b"])", {"a", "b"}},
      {R"([{"text":"a"},{"summary_text":"b"},{"type":"x"},{"text":"","summary_text":"c"},{"text":5,"summary_text":"d"}])",
       {"a", "b", "d"}},  // an empty "text" string is taken (and dropped), not passed over
      {R"("one")", {"one"}},
      {R"("")", {}},
      {R"(["a",1])", {}},
      {R"([{"text":"a"},"b"])", {}},
      {R"(7)", {}},
      {R"(null)", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    const Json value = item(c.json);
    EXPECT_EQ(stringList(&value), c.list) << c.json;
  }
  EXPECT_TRUE(stringList(nullptr).empty());
}

TEST(CodexItemReading, StepStatus) {
  const struct {
    const char* status;
    std::optional<std::int64_t> exitCode;
    Status fallback;
    Status result;
  } cases[] = {
      {R"("inProgress")", 1, Status::completed, Status::running},
      {R"("in_progress")", {}, Status::completed, Status::running},
      {R"("RUNNING")", {}, Status::completed, Status::running},
      {R"("pending")", {}, Status::failed, Status::running},
      {R"("failed")", 0, Status::running, Status::failed},
      {R"("Error")", {}, Status::running, Status::failed},
      {R"("declined")", {}, Status::running, Status::failed},
      {R"("interrupted")", {}, Status::running, Status::interrupted},
      {R"("cancelled")", {}, Status::running, Status::interrupted},
      {R"("canceled")", {}, Status::running, Status::interrupted},
      {R"("aborted")", {}, Status::running, Status::interrupted},
      {R"("Completed")", 2, Status::running, Status::failed},
      {R"("DONE")", 0, Status::running, Status::completed},
      {R"("succeeded")", {}, Status::running, Status::completed},
      {R"("applied")", {}, Status::running, Status::completed},
      {R"(" completed")", {}, Status::running, Status::running},  // not trimmed: unknown word
      {R"("weird")", 2, Status::running, Status::running},
      {R"("weird")", 2, Status::completed, Status::failed},
      {R"("weird")", 0, Status::interrupted, Status::interrupted},
      {R"(null)", 2, Status::running, Status::running},
      {R"(null)", 2, Status::completed, Status::failed},
      {R"(5)", {}, Status::completed, Status::completed},
      {R"("")", {}, Status::interrupted, Status::interrupted},
  };
  for (const auto& c : cases) {
    const Json value = item(c.status);
    EXPECT_EQ(stepStatus(&value, c.exitCode, c.fallback), c.result)
        << c.status << " exit " << c.exitCode.value_or(-1);
  }
  EXPECT_EQ(stepStatus(nullptr, 3, Status::completed), Status::failed);
}

}  // namespace
}  // namespace hx

namespace hx {
namespace {

struct RecordedItem {
  std::string scenario;
  std::string method;  // "item/started" or "item/completed"
  Json item;
};

// Every item of the turns recorded from the real Codex app-server.
std::vector<RecordedItem> recordedItems() {
  std::vector<RecordedItem> items;
  const auto folder = test::sourceRoot() / "tests/data/codex/items";
  if (!std::filesystem::is_directory(folder)) return items;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::istringstream lines(test::readFile(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const Json message = parseJson(line);
      const std::string method = message.value("method", "");
      if (method != "item/started" && method != "item/completed") continue;
      items.push_back({entry.path().stem().string(), method, message["params"]["item"]});
    }
  }
  return items;
}

TEST(CodexItemReading, RecordedItems) {
  const auto items = recordedItems();
  if (items.empty()) GTEST_SKIP() << "no recorded Codex items in tests/data/codex/items";
  std::set<std::string> types;
  for (const RecordedItem& r : items) {
    const std::string where = r.scenario + " " + r.method + " " + r.item.dump().substr(0, 120);
    const std::string type = r.item["type"].get<std::string>();
    types.insert(typeKey(r.item));
    EXPECT_EQ(typeKey(r.item), Unicode::lowercased(type)) << where;
    EXPECT_EQ(itemID(r.item), r.item["id"].get<std::string>()) << where;

    // A started item carries "completedAtMs": null, which is present and so
    // hands the completion to the caller's default.
    const ItemTimes times = itemTimes(r.item, 1, 2);
    EXPECT_EQ(times.startedAtMs, r.item["startedAtMs"].get<std::int64_t>()) << where;
    const Json& completed = r.item["completedAtMs"];
    EXPECT_EQ(times.completedAtMs, completed.is_null() ? 2 : completed.get<std::int64_t>())
        << where;

    if (r.item.contains("status")) {
      const LenientReader reader(r.item);
      const Status fallback = r.method == "item/started" ? Status::running : Status::completed;
      const Status status =
          stepStatus(reader.firstPresent({"status"}), reader.integer({"exitCode"}), fallback);
      const std::string word = r.item["status"].get<std::string>();
      const Status expected = word == "inProgress"                     ? Status::running
                              : word == "failed" || word == "declined" ? Status::failed
                                                                       : Status::completed;
      EXPECT_EQ(status, expected) << where;
    }
    if (type == "reasoning" && r.method == "item/completed") {
      EXPECT_FALSE(stringList(&r.item["summary"]).empty()) << where;
      EXPECT_FALSE(stringList(&r.item["content"]).empty()) << where;
    }
  }
  for (const char* expected : {"usermessage", "agentmessage", "reasoning", "commandexecution",
                               "filechange", "websearch"}) {
    EXPECT_TRUE(types.contains(expected)) << expected;
  }
}

}  // namespace
}  // namespace hx
