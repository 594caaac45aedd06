#include "core/protocol/session_journal.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

WallTime wall(double seconds) { return WallTime::fromReferenceSeconds(seconds); }

using JournalState = std::map<std::string, std::string>;

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<JournalState> statesOf(const SessionJournal& journal) {
  std::vector<JournalState> states;
  for (const auto& entry : journal.entries()) states.push_back(entry.state);
  return states;
}

TEST(SessionJournal, KeepsTheFifteenKnownKeysOnly) {
  const std::string_view known[] = {"role",
                                    "status",
                                    "error",
                                    "mode",
                                    "path",
                                    "connection",
                                    "quality",
                                    "requestedFPS",
                                    "qualityStatus",
                                    "recovering",
                                    "signalRecovering",
                                    "captureStatus",
                                    "screen",
                                    "accessibility",
                                    "running"};
  JournalState all;
  for (std::string_view key : known) all[std::string(key)] = "v";
  all["bitrate"] = "5000";
  all["Status"] = "case differs";
  all["status "] = "space";

  SessionJournal journal(10);
  EXPECT_TRUE(journal.record(all, wall(1)));
  EXPECT_EQ(journal.entries().back().state.size(), 15u);
  EXPECT_EQ(journal.entries().back().state.count("bitrate"), 0u);
  EXPECT_EQ(journal.entries().back().state.count("Status"), 0u);

  EXPECT_FALSE(journal.record({{"bitrate", "1"}, {"Status", "x"}}, wall(2)));
  EXPECT_FALSE(journal.record({}, wall(3)));
  EXPECT_EQ(journal.entries().size(), 1u);
}

TEST(SessionJournal, SkipsOnlyARepeatOfTheLastEntry) {
  const JournalState a{{"status", "connecting"}};
  const JournalState b{{"status", "connected"}};
  struct Row {
    std::string_view name;
    std::vector<JournalState> recorded;
    std::vector<bool> added;
  };
  const Row rows[] = {
      {"same twice", {a, a}, {true, false}},
      {"A, B, A", {a, b, a}, {true, true, true}},
      {"differs only in an unknown key",
       {{{"status", "connected"}, {"bitrate", "1"}}, {{"status", "connected"}, {"bitrate", "2"}}},
       {true, false}},
      {"an added known key is a change",
       {a, {{"status", "connecting"}, {"path", "direct"}}},
       {true, true}},
      {"a dropped snapshot in between does not count",
       {a, {{"bitrate", "9"}}, a},
       {true, false, false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionJournal journal(10);
    for (std::size_t i = 0; i < r.recorded.size(); ++i) {
      EXPECT_EQ(journal.record(r.recorded[i], wall(i)), r.added[i]) << i;
    }
  }
}

TEST(SessionJournal, LimitIsClampedAndTheOldestEntriesGo) {
  struct Row {
    std::int64_t requested;
    std::size_t kept;
  };
  const Row rows[] = {{-5, 1}, {0, 1}, {1, 1}, {3, 3}, {256, 256}, {257, 256}, {1000, 256}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.requested);
    SessionJournal journal(r.requested);
    for (int i = 0; i < 300; ++i) journal.record({{"status", std::to_string(i)}}, wall(i));
    ASSERT_EQ(journal.entries().size(), r.kept);
    // Oldest first, and the last one is always the latest snapshot.
    EXPECT_EQ(journal.entries().front().time, wall(static_cast<double>(300 - r.kept)));
    EXPECT_EQ(journal.entries().back().state.at("status"), "299");
  }

  SessionJournal three(3);
  for (std::string_view s : {"a", "b", "c", "d", "e"})
    three.record({{"status", std::string(s)}}, wall(0));
  EXPECT_EQ(statesOf(three),
            (std::vector<JournalState>{{{"status", "c"}}, {{"status", "d"}}, {{"status", "e"}}}));
}

TEST(SessionJournal, ShortensValuesToTwoHundredFiftySixCharacters) {
  // A family emoji: seven code points, one user-perceived character.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91"
      "\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
  const std::string eAcute = "e\xCC\x81";  // e with a combining accent
  struct Row {
    std::string_view name;
    std::string value;
    std::string stored;
  };
  const Row rows[] = {
      {"300 letters", repeated("x", 300), repeated("x", 256)},
      {"256 letters", repeated("x", 256), repeated("x", 256)},
      {"256 emoji sequences", repeated(family, 256), repeated(family, 256)},
      {"257 emoji sequences", repeated(family, 257), repeated(family, 256)},
      {"255 letters then an accented one", repeated("x", 255) + eAcute + "y",
       repeated("x", 255) + eAcute},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionJournal journal(1);
    journal.record({{"error", r.value}}, wall(0));
    EXPECT_EQ(journal.entries().back().state.at("error"), r.stored);
  }
}

TEST(SessionJournal, TimesAreKeptAsGiven) {
  SessionJournal journal(5);
  journal.record({{"status", "a"}}, wall(50));
  journal.record({{"status", "b"}}, wall(10.25));
  EXPECT_EQ(journal.entries()[0].time, wall(50));
  EXPECT_EQ(journal.entries()[1].time, wall(10.25));
}

TEST(SessionJournalEntry, JsonForm) {
  const SessionJournal::Entry entry{wall(812345678.5),
                                    {{"status", "connected"}, {"path", "direct"}}};
  const Json json = toJson(entry);
  EXPECT_EQ(json,
            Json::parse(R"({"time":812345678.5,"state":{"path":"direct","status":"connected"}})"));
  EXPECT_EQ(decodeJson<SessionJournal::Entry>(
                R"({"state":{"status":"connected","path":"direct"},"time":812345678.5,"x":1})"),
            entry);
  EXPECT_EQ(decodeJson<SessionJournal::Entry>(R"({"time":3,"state":{}})"),
            (SessionJournal::Entry{wall(3), {}}));

  const std::string_view refused[] = {
      R"({"state":{}})",
      R"({"time":1})",
      R"({"time":null,"state":{}})",
      R"({"time":"1","state":{}})",
      R"({"time":1,"state":[]})",
      R"({"time":1,"state":{"status":1}})",
  };
  for (std::string_view text : refused) {
    EXPECT_THROW(decodeJson<SessionJournal::Entry>(text), DecodeError) << text;
  }
}

}  // namespace
}  // namespace hx
